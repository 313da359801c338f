-- Passengers and takings per completed sailing, with its load factor.
with sailings as (
    select sailing_id, route_id, vessel_name, departs_at, seat_capacity
    from {{ ref('stg_sailings') }}
),

tickets as (
    select sailing_id, passengers, fare_paid
    from {{ ref('stg_tickets') }}
)

select
    s.sailing_id,
    s.route_id,
    s.vessel_name,
    s.departs_at,
    s.seat_capacity,
    coalesce(sum(t.passengers), 0) as passengers,
    coalesce(sum(t.fare_paid), 0) as revenue,
    round(coalesce(sum(t.passengers), 0) / s.seat_capacity, 3) as load_factor
from sailings as s
left join tickets as t
    on t.sailing_id = s.sailing_id
group by s.sailing_id, s.route_id, s.vessel_name, s.departs_at, s.seat_capacity
