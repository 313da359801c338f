-- Takings per sale day and fare class, with each class's share of the day.
with sales as (
    select
        cast(sold_at as date) as sale_date,
        fare_class,
        passengers,
        fare_paid
    from {{ ref('stg_tickets') }}
)

select
    sale_date,
    fare_class,
    count(*) as tickets,
    sum(passengers) as passengers,
    sum(fare_paid) as revenue,
    round(sum(fare_paid) / sum(sum(fare_paid)) over (partition by sale_date), 3) as share_of_day
from sales
group by sale_date, fare_class
