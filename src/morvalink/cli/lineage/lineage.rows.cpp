// Rows made from a column's elements: the table functions of a query's FROM clause, joins and
// LATERAL VIEWs (UNNEST, FLATTEN, EXPLODE and POSEXPLODE, generate_series, ...) as sources of the
// columns they yield, each drawn from the columns its arguments read. Part of
// morvalink.cli.lineage.lineage.
#include <algorithm>

#include "morvalink/cli/lineage/lineage.graph.hpp"

namespace morvalink::cli::lineage {

namespace {

constexpr const char* EXP = "sqlglot.expressions";

py::list list_of(py::handle node, const char* key) {
    py::object v = arg(node, key);
    if (v.is_none() || !PyList_Check(v.ptr())) return py::list();
    return py::reinterpret_borrow<py::list>(v);
}

// A Kwarg's value (FLATTEN's `input => x`), or the argument itself.
py::object argument_value(py::handle argument) {
    if (py::isinstance(argument, pyx::attr(EXP, "Kwarg"))) return arg(argument, "expression");
    return py::reinterpret_borrow<py::object>(argument);
}

// Where the columns of one table function come from.
struct Yield {
    enum How { NOTHING, ELEMENT, DERIVED } how = DERIVED;
    int argument = -1;  // the argument it reads (ELEMENT), or -1 for all of them
};

// How the column `name` of a function comes about: an ordinality, offset or index reads
// nothing; an element of an argument passes through (ELEMENT); a key, a path, a field of an
// element or a generated value is derived from the arguments.
Yield yield_of(Ctx& c, const RowFunction& fn, const std::string& name) {
    const std::string low = lower_case(name);
    auto column_at = [&](const std::string& n) {
        for (size_t i = 0; i < fn.columns.size(); ++i)
            if (lower_case(fn.columns[i]) == lower_case(n)) return long(i);
        return -1L;
    };
    if (!fn.offset.empty() && low == lower_case(fn.offset)) return {Yield::NOTHING};
    py::handle call = fn.call;
    if (py::isinstance(call, pyx::attr(EXP, "Unnest"))) {
        // UNNEST(a, b) AS t(x, y): x the elements of a, y those of b; BigQuery's value column
        // qualifies its fields.
        const size_t args = list_of(call, "expressions").size();
        long at = column_at(name);
        if (!fn.value_name.empty())
            return {low == lower_case(fn.value_name) ? Yield::ELEMENT : Yield::DERIVED, 0};
        if (at >= 0) return at < long(args) ? Yield{Yield::ELEMENT, int(at)} : Yield{};
        if (fn.columns.empty() && args == 1 && (low == lower_case(fn.alias) || low == "unnest"))
            return {Yield::ELEMENT, 0};
        return {};
    }
    if (!py::isinstance(call, pyx::attr(EXP, "Explode"))) return {};  // generated values
    if (c.dialect_value == "snowflake") {
        // FLATTEN: SEQ, KEY, PATH, INDEX, VALUE, THIS (by position in an alias list).
        constexpr const char* FLATTEN[] = {"seq", "key", "path", "index", "value", "this"};
        long at = column_at(name);
        std::string field = at >= 0 && at < 6 ? FLATTEN[at] : low;
        if (field == "seq" || field == "index") return {Yield::NOTHING};
        if (field == "value" || field == "this") return {Yield::ELEMENT, 0};
        return {};
    }
    // EXPLODE(x) AS (v), (k, v) for a map; POSEXPLODE's position first. Unaliased: col, key,
    // value and pos.
    const bool positions = py::isinstance(call, pyx::attr(EXP, "Posexplode"));
    long at = column_at(name);
    if (at >= 0) {
        if (positions && at == 0) return {Yield::NOTHING};
        const long rest = long(fn.columns.size()) - (positions ? 1 : 0);
        const long i = at - (positions ? 1 : 0);
        return rest == 2 && i == 0 ? Yield{} : Yield{Yield::ELEMENT, 0};
    }
    if (fn.columns.empty()) {
        if (low == "pos") return {Yield::NOTHING};
        if (low == "col" || low == "value") return {Yield::ELEMENT, 0};
    }
    return {};
}

// The arguments of a function call, in order (FLATTEN's input first).
std::vector<py::object> arguments_of(Ctx& c, py::handle call) {
    std::vector<py::object> out;
    py::object this_ = arg(call, "this");
    if (!this_.is_none() && (c.flags(this_) & F_EXPR)) out.push_back(argument_value(this_));
    for (auto a : list_of(call, "expressions")) out.push_back(argument_value(a));
    // Named arguments of other calls (generate_series' start, end and step).
    py::dict args = args_of(call);
    for (auto item : args) {
        std::string key = pyx::str(item.first);
        if (key == "this" || key == "expressions" || key == "alias" || key == "offset" ||
            item.second.is_none())
            continue;
        if (c.flags(item.second) & F_EXPR)
            out.push_back(py::reinterpret_borrow<py::object>(item.second));
    }
    return out;
}

// Whether an element passes through unchanged: its argument is a plain column (and FLATTEN
// takes no argument but OUTER: a path or RECURSIVE reach into the elements).
bool passes_element(Ctx& c, const RowFunction& fn, const std::vector<py::object>& args, int at) {
    if (at < 0 || size_t(at) >= args.size() || !(c.flags(args[size_t(at)]) & F_COLUMN))
        return false;
    if (c.dialect_value != "snowflake" || !py::isinstance(fn.call, pyx::attr(EXP, "Explode")))
        return true;
    py::object kwarg = pyx::attr(EXP, "Kwarg");
    for (auto a : list_of(fn.call, "expressions"))
        if (!py::isinstance(a, kwarg) || lower_case(text_of(c, arg(a, "this"))) != "outer")
            return false;
    return true;
}

// The node of a query's FROM clause, joins or LATERAL VIEWs that calls a table function, with
// the call: a LATERAL or an UNNEST, or a table whose name is a call (DuckDB's range, Snowflake's
// TABLE(FLATTEN(...))).
py::object function_call(Ctx& c, py::handle node) {
    uint32_t f = c.flags(node);
    if (!(f & (F_UDTF | F_TABLE))) return py::none();
    if (py::isinstance(node, pyx::attr(EXP, "Unnest")))
        return py::reinterpret_borrow<py::object>(node);
    py::object call = arg(node, "this");
    if (call.is_none() || (c.flags(call) & (F_IDENTIFIER | F_SUBQUERY | F_QUERY)) ||
        !(c.flags(call) & F_EXPR))
        return py::none();
    if ((f & F_TABLE) && (c.flags(call) & F_ANONYMOUS) &&
        lower_case(text_of(c, arg(call, "this"))) == "table") {
        py::list inner = list_of(call, "expressions");
        if (inner.size() == 1) call = inner[0];
    }
    return call;
}

}  // namespace

std::vector<RowFunction> row_functions(Ctx& c, const std::vector<py::object>& nodes) {
    std::vector<RowFunction> out;
    for (auto& n : nodes) {
        py::object call = function_call(c, n);
        if (call.is_none()) continue;
        py::object parent = n.attr("parent");
        // Only a source of a query: in its FROM clause, a join, or a LATERAL VIEW.
        if (parent.is_none() || !(c.flags(parent) & (F_FROM | F_JOIN | F_SELECT))) continue;
        if ((c.flags(parent) & F_SELECT) && pyx::str(n.attr("arg_key")) != "laterals") continue;
        RowFunction fn;
        fn.call = call;
        fn.aliased = n;
        py::object alias = arg(n, "alias");
        if (!alias.is_none() && (c.flags(alias) & F_TABLEALIAS)) {
            fn.alias = text_of(c, arg(alias, "this"));
            for (auto col : list_of(alias, "columns")) fn.columns.push_back(text_of(c, col));
        }
        py::object offset = arg(call, "offset");
        if (!offset.is_none())
            fn.offset = (c.flags(offset) & F_EXPR) ? text_of(c, offset) : "offset";
        // Another function WITH ORDINALITY (generate_series, range): its ordinality is the last
        // column of an alias list that names more than one, else "ordinality".
        if (fn.offset.empty() && pyx::truthy(arg(n, "ordinality")))
            fn.offset = fn.columns.size() > 1 ? fn.columns.back() : std::string("ordinality");
        // BigQuery names an UNNEST's value column only; its fields are read through that name.
        if (fn.alias.empty() && fn.columns.size() == 1 &&
            py::isinstance(call, pyx::attr(EXP, "Unnest")))
            fn.value_name = fn.columns.front();
        if (fn.alias.empty() && fn.value_name.empty()) continue;
        for (py::object p = parent; !p.is_none(); p = p.attr("parent"))
            if (c.flags(p) & F_SELECT) {
                fn.select = p;
                break;
            }
        if (fn.select.is_none()) continue;
        fn.name = "row_function_" + std::to_string(out.size());
        out.push_back(std::move(fn));
    }
    return out;
}

void name_row_functions(Ctx& c, std::vector<RowFunction>& functions) {
    py::object to_identifier = pyx::attr(EXP, "to_identifier");
    for (auto& fn : functions) {
        const std::string& owner = fn.alias.empty() ? fn.value_name : fn.alias;
        py::object name = to_identifier(fn.name);
        // Its own arguments read other relations.
        each_column_in_reach(c, fn.select, owner, fn.aliased, [&](py::handle col) {
            std::string table = text_of(c, arg(col, "table"));
            std::string column = text_of(c, arg(col, "this"));
            // BigQuery's value column and offset are read without a qualifier.
            bool bare = table.empty() && !fn.value_name.empty() &&
                        (column == fn.value_name || column == fn.offset);
            if (table != owner && !bare) return;
            col.attr("set")("table", name.attr("copy")());
            if (std::find(fn.read.begin(), fn.read.end(), column) == fn.read.end())
                fn.read.push_back(column);
        });
    }
}

void draw_row_functions(Ctx& c, KindGraph& g, const std::vector<RowFunction>& functions) {
    for (auto& fn : functions) {
        std::vector<py::object> args = arguments_of(c, fn.call);
        // The columns each argument reads, as the lineage names them.
        std::vector<std::vector<std::string>> reads(args.size());
        for (size_t i = 0; i < args.size(); ++i)
            for (auto& col : find_all(c, args[i], F_COLUMN))
                reads[i].push_back(column_text(c, col, true));
        for (auto& column : fn.read) {
            Yield y = yield_of(c, fn, column);
            if (y.how == Yield::NOTHING) continue;
            int from = g.node(fn.name + "." + column);
            for (size_t i = 0; i < args.size(); ++i) {
                if (y.how == Yield::ELEMENT && int(i) != y.argument) continue;
                uint8_t kind = y.how == Yield::ELEMENT && passes_element(c, fn, args, int(i))
                                   ? AS_IS
                                   : TRANSFORM;
                for (auto& to : reads[i]) g.add_edge(from, g.node(to), kind);
            }
        }
    }
}

}  // namespace morvalink::cli::lineage
