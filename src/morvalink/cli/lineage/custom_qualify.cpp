// Alternative qualification pass: sqlglot's qualification steps with our own rewrite of USING
// joins.
#include "morvalink/cli/lineage/parse.hpp"
#include "pyx/pyx.hpp"

namespace py = pybind11;

namespace morvalink::cli::lineage::custom_qualify {

namespace parse = morvalink::cli::lineage::parse;

namespace {

constexpr const char* EXP = "sqlglot.expressions";
constexpr const char* QUALIFY_COLUMNS = "sqlglot.optimizer.qualify_columns";

py::object ensure_schema() {
    return pyx::attr("sqlglot.schema", "ensure_schema");
}

[[noreturn]] void cannot_join(const std::string& what) {
    pyx::raise(pyx::attr("sqlglot.errors", "OptimizeError"),
               "Cannot automatically join: " + what + ".");
}

// Maps every column name of the sources in `ordered` to the first such source (in the order of
// the scope's selected sources) that lists it.
py::dict left_hand_columns(py::handle scope, py::handle resolver, const py::list& ordered) {
    py::dict columns;
    for (auto source_name : scope.attr("selected_sources")) {
        if (!ordered.contains(source_name)) continue;
        for (auto column_name : resolver.attr("get_source_columns")(source_name))
            if (!columns.contains(column_name)) columns[column_name] = source_name;
    }
    return columns;
}

// Adds `key` to the insertion-ordered set `tables` (a dict whose values are all None).
void add_ordered(py::dict& tables, py::handle key) {
    if (!tables.contains(key)) tables[key] = py::none();
}

}  // namespace

// Rewrites the scope's joins written with USING into ON conditions against the left-hand source
// that lists each column, and bare references to those columns into COALESCE over the joined
// sources. Returns column name -> ordered set of source names.
py::dict expand_using(py::object scope, py::object resolver) {
    py::object exp_column = pyx::attr(EXP, "column");
    py::list joins = pyx::to_list(scope.attr("find_all")(pyx::attr(EXP, "Join")));

    py::set names;
    for (auto join : joins) names.add(join.attr("alias_or_name"));
    py::list ordered;
    for (auto key : scope.attr("selected_sources"))
        if (!names.contains(key)) ordered.append(key);

    py::dict column_tables;
    for (auto join : joins) {
        py::object using_cols = join.attr("args").attr("get")("using");
        if (!pyx::truthy(using_cols)) continue;

        py::object join_table = join.attr("alias_or_name");
        py::dict columns = left_hand_columns(scope, resolver, ordered);
        // A self-join whose sides share one name leaves nothing to take the left-hand columns from.
        if (ordered.empty()) cannot_join("no source on the left of " + pyx::str(join_table));
        ordered.append(join_table);

        py::list conditions;
        for (auto identifier : using_cols) {
            py::object name = identifier.attr("name");
            py::object table = columns.attr("get")(name);
            if (!pyx::truthy(table) || !pyx::truthy(name) || !pyx::truthy(join_table))
                cannot_join(pyx::str(name));

            py::object eq =
                pyx::attr(EXP, "EQ")("this"_a = exp_column(name, "table"_a = table),
                                     "expression"_a = exp_column(name, "table"_a = join_table));
            conditions.append(pyx::attr(EXP, "condition")(eq));

            if (!column_tables.contains(name)) column_tables[name] = py::dict();
            py::dict tables = column_tables[name];
            add_ordered(tables, table);
            add_ordered(tables, join_table);
        }

        join.attr("args").attr("pop")("using");
        join.attr("set")("on", pyx::attr(EXP, "and_")(*conditions, "copy"_a = false));
    }

    if (!column_tables.empty()) {
        py::object select_type = pyx::attr(EXP, "Select");
        for (auto column : pyx::to_list(scope.attr("columns"))) {
            if (pyx::truthy(column.attr("table"))) continue;
            py::object name = column.attr("name");
            if (!column_tables.contains(name)) continue;

            py::list coalesce;
            for (auto table : column_tables[name])
                coalesce.append(exp_column(name, "table"_a = table));
            py::object replacement = pyx::attr(EXP, "Coalesce")(
                "this"_a = coalesce[0], "expressions"_a = coalesce[py::slice(1, std::nullopt, 1)]);

            // A projection keeps its output name.
            if (py::isinstance(column.attr("parent"), select_type))
                replacement =
                    pyx::attr("sqlglot", "alias")(replacement, "alias"_a = name, "copy"_a = false);

            scope.attr("replace")(column, replacement);
        }
    }
    return column_tables;
}

// The column stage: qualifies the columns of every scope of `expression` against `schema` (the
// lineage's column loop, with this module's USING rewrite in place of the library's).
py::object qualify_columns_func_custom(py::object expression, py::object schema,
                                       py::object expand_alias_refs, py::object infer_schema) {
    schema = ensure_schema()(schema);
    parse::ColumnStage steps;
    steps.expand_using = [](py::handle scope, py::handle resolver) {
        return expand_using(py::reinterpret_borrow<py::object>(scope),
                            py::reinterpret_borrow<py::object>(resolver));
    };
    return parse::qualify_columns_stage(expression, schema, pyx::truthy(expand_alias_refs),
                                        infer_schema, steps);
}

// The whole pass: normalized identifiers, qualified tables and columns, quoted identifiers.
py::object qualify(py::object expression, py::object dialect, py::object db, py::object catalog,
                   py::object schema, py::object expand_alias_refs, py::object infer_schema,
                   py::object isolate_tables, py::object qualify_columns,
                   py::object validate_qualify_columns, py::object quote_identifiers,
                   py::object identify) {
    schema = ensure_schema()(schema, "dialect"_a = dialect);
    expression = pyx::attr("sqlglot.optimizer.normalize_identifiers", "normalize_identifiers")(
        expression, "dialect"_a = dialect);
    expression = pyx::attr("sqlglot.optimizer.qualify_tables", "qualify_tables")(
        expression, "db"_a = db, "catalog"_a = catalog, "schema"_a = schema);
    if (pyx::truthy(isolate_tables))
        expression = pyx::attr("sqlglot.optimizer.isolate_table_selects", "isolate_table_selects")(
            expression, "schema"_a = schema);
    if (pyx::truthy(qualify_columns))
        expression =
            qualify_columns_func_custom(expression, schema, expand_alias_refs, infer_schema);
    if (pyx::truthy(quote_identifiers))
        expression = pyx::attr(QUALIFY_COLUMNS, "quote_identifiers")(
            expression, "dialect"_a = dialect, "identify"_a = identify);
    if (pyx::truthy(validate_qualify_columns))
        pyx::attr(QUALIFY_COLUMNS, "validate_qualify_columns")(expression);
    return expression;
}

}  // namespace morvalink::cli::lineage::custom_qualify

MORVALINK_MODULE(cli_lineage_custom_qualify, m) {
    namespace cq = morvalink::cli::lineage::custom_qualify;
    m.doc() = "Alternative qualification pass with its own rewrite of joins written with USING.";
    m.def("qualify", &cq::qualify, py::arg("expression"), py::arg("dialect") = py::none(),
          py::arg("db") = py::none(), py::arg("catalog") = py::none(),
          py::arg("schema") = py::none(), py::arg("expand_alias_refs") = true,
          py::arg("infer_schema") = py::none(), py::arg("isolate_tables") = false,
          py::arg("qualify_columns") = true, py::arg("validate_qualify_columns") = true,
          py::arg("quote_identifiers") = true, py::arg("identify") = true,
          "Rewrites a parsed query with normalized, qualified and quoted identifiers.");
    m.def("qualify_columns_func_custom", &cq::qualify_columns_func_custom, py::arg("expression"),
          py::arg("schema"), py::arg("expand_alias_refs") = true,
          py::arg("infer_schema") = py::none(),
          "Qualifies every column of the query, scope by scope.");
    m.def("_expand_using", &cq::expand_using, py::arg("scope"), py::arg("resolver"),
          "Rewrites the scope's joins written with USING; returns column -> ordered source names.");
}
