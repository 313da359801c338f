-- Routes in service that ran at least twice, with their ports and totals.
with loads as (
    select sailing_id, route_id, passengers, revenue, load_factor
    from {{ ref('int_sailing_loads') }}
),

routes as (
    select route_id, route_code, origin_port_id, destination_port_id
    from {{ ref('stg_routes') }}
),

ports as (
    select port_id, port_name
    from {{ ref('stg_ports') }}
)

select
    r.route_id,
    r.route_code,
    origin.port_name as origin_port,
    destination.port_name as destination_port,
    count(l.sailing_id) as sailings,
    sum(l.passengers) as passengers,
    sum(l.revenue) as revenue,
    round(avg(l.load_factor), 3) as avg_load_factor
from routes as r
inner join ports as origin
    on origin.port_id = r.origin_port_id
inner join ports as destination
    on destination.port_id = r.destination_port_id
inner join loads as l
    on l.route_id = r.route_id
group by r.route_id, r.route_code, origin.port_name, destination.port_name
having count(l.sailing_id) >= 2
