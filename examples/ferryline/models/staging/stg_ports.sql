-- Ports served by the ferry line, with tidied names.
select
    port_id,
    trim(port_name) as port_name,
    island,
    opened_on
from {{ ref('raw_ports') }}
