-- The busiest sailing of each route (earliest one on a tie).
select
    route_id,
    sailing_id,
    vessel_name,
    departs_at,
    passengers
from {{ ref('int_sailing_loads') }}
qualify rank() over (partition by route_id order by passengers desc, departs_at) = 1
