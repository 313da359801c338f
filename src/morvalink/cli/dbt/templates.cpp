// The two templates of generated dbt macros: a plain macro body, and a query whose rows the macro
// writes as JSON to a result file (their text, and what each holds, in cli/dbt/macros.hpp).
#include "morvalink/cli/dbt/macros.hpp"

MORVALINK_MODULE(cli_dbt_templates, m) {
    m.attr("BASIC_MACRO_TEMPLATE") = morvalink::cli::dbt::BASIC_MACRO_TEMPLATE;
    m.attr("QUERY_PREVIEW_TEMPLATE") = morvalink::cli::dbt::QUERY_PREVIEW_TEMPLATE;
}
