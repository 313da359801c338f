// The two templates of generated dbt macros: a plain macro body, and a query whose rows the macro
// writes as JSON to a result file.
#include "pyx/pyx.hpp"

namespace py = pybind11;

// In QUERY_PREVIEW_TEMPLATE the contents are SQL and stand in a raw block, so that dbt's Jinja
// passes them to the warehouse exactly as given (the macro generator escapes what could end the
// block). In BASIC_MACRO_TEMPLATE the contents are Jinja statements and are rendered.
MORVALINK_MODULE(cli_dbt_templates, m) {
    m.attr("BASIC_MACRO_TEMPLATE") = "{% macro <macro_name>() %}\n<macro_contents>\n{% endmacro %}";
    m.attr("QUERY_PREVIEW_TEMPLATE") =
        "{% macro <macro_name>() %}\n"
        "{% set preview %}\n"
        "{% raw %}<macro_contents>{% endraw %}\n"
        "{% endset %}\n"
        "{% set results = run_query(preview) %}\n"
        "{{ results.to_json('<save_path>') }}\n"
        "{% endmacro %}";
}
