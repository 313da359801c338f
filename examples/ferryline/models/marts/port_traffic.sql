-- Passengers leaving and arriving at each port.
with loads as (
    select route_id, passengers
    from {{ ref('int_sailing_loads') }}
),

routes as (
    select route_id, origin_port_id, destination_port_id
    from {{ ref('stg_routes') }}
),

movements as (
    select r.origin_port_id as port_id, 'departure' as movement, l.passengers
    from loads as l
    inner join routes as r on r.route_id = l.route_id
    union all
    select r.destination_port_id as port_id, 'arrival' as movement, l.passengers
    from loads as l
    inner join routes as r on r.route_id = l.route_id
)

select
    p.port_id,
    p.port_name,
    p.island,
    coalesce(sum(case when m.movement = 'departure' then m.passengers end), 0) as departing_passengers,
    coalesce(sum(case when m.movement = 'arrival' then m.passengers end), 0) as arriving_passengers,
    coalesce(sum(m.passengers), 0) as total_passengers
from {{ ref('stg_ports') }} as p
left join movements as m
    on m.port_id = p.port_id
group by p.port_id, p.port_name, p.island
