-- Each vessel's sailings in order, with running and changing passenger counts.
select
    vessel_name,
    sailing_id,
    departs_at,
    passengers,
    row_number() over (partition by vessel_name order by departs_at) as voyage_number,
    sum(passengers) over (
        partition by vessel_name
        order by departs_at
        rows between unbounded preceding and current row
    ) as passengers_to_date,
    passengers - lag(passengers) over (partition by vessel_name order by departs_at) as change_from_previous
from {{ ref('int_sailing_loads') }}
