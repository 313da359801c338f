-- Routes still in service.
select
    route_id,
    route_code,
    origin_port_id,
    destination_port_id,
    distance_nm
from {{ ref('raw_routes') }}
where not is_retired
