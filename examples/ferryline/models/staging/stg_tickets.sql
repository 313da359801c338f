-- Ticket sales, keeping only the latest issue of each ticket.
select
    ticket_id,
    sailing_id,
    lower(fare_class) as fare_class,
    passengers,
    fare_paid,
    sold_at
from {{ source('harbour_office', 'raw_tickets') }}
qualify row_number() over (partition by ticket_id order by sold_at desc) = 1
