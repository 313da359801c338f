-- Sailings that actually left port.
select
    sailing_id,
    route_id,
    vessel_name,
    departs_at,
    seat_capacity
from {{ source('harbour_office', 'raw_sailings') }}
where status = 'completed'
