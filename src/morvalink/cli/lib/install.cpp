// Makes the interpreter's environment hold the dbt adapter that matches a dialect and a dbt
// minor version.
#include "morvalink/cli/lib/install.hpp"

#include <optional>
#include <string>
#include <vector>

#include "pyx/supervisor.hpp"

namespace morvalink::cli::lib::install {

namespace {

// The interpreter's own package installer: listing, freezing and installing all act on the
// environment that this process runs in.
py::list pip_command(std::initializer_list<const char*> words) {
    py::list cmd;
    cmd.append(pyx::attr("sys", "executable"));
    cmd.append("-m");
    cmd.append("pip");
    for (const char* w : words) cmd.append(w);
    return cmd;
}

py::list version_prefix(const py::object& version_text) {
    py::list parts = version_text.attr("split")(".");
    return parts[py::slice(0, 2, 1)];
}

std::string adapter_name(const py::object& dialect) {
    return "dbt-" + pyx::str(dialect);
}

std::string canonical(const py::object& name) {
    return pyx::str(pyx::attr("packaging.utils", "canonicalize_name")(name));
}

// The distribution name of one `pip freeze` line ("dbt-core==1.8.10", "dbt-x @ file:///...").
py::object freeze_line_name(const std::string& line) {
    std::size_t end = line.find_first_of("=<>!~@ ;[");
    return py::str(line.substr(0, end));
}

// Canonical names of the distributions that `roots` need in this environment, themselves
// included (markers evaluated without extras; names that are not installed end the walk there).
py::set requirement_closure(const std::vector<std::string>& roots) {
    pyx::attr("importlib", "invalidate_caches")();
    py::object distribution = pyx::attr("importlib.metadata", "distribution");
    py::object not_found = pyx::attr("importlib.metadata", "PackageNotFoundError");
    py::object Requirement = pyx::attr("packaging.requirements", "Requirement");
    py::set seen;
    py::list todo;
    for (const auto& r : roots) todo.append(py::str(r));
    while (py::len(todo)) {
        py::object name = todo.attr("pop")();
        if (seen.contains(name)) continue;
        seen.add(name);
        py::object dist;
        try {
            dist = distribution(name);
        } catch (py::error_already_set& e) {
            if (!e.matches(not_found)) throw;
            continue;
        }
        py::object requires_ = dist.attr("requires");
        if (requires_.is_none()) continue;
        for (auto text : requires_) {
            py::object req = Requirement(text);
            py::object marker = req.attr("marker");
            if (!marker.is_none() &&
                !pyx::truthy(marker.attr("evaluate")(py::dict("extra"_a = ""))))
                continue;
            todo.append(py::str(canonical(req.attr("name"))));
        }
    }
    return seen;
}

// Where the plain rule (the adapter's minor version equal to dbt-core's) asks for an adapter line
// that is known to be broken with that dbt-core minor, the line known to work with it instead
// (adapters are released apart from dbt-core from 1.8 on). dbt-duckdb 1.8.x writes a catalog
// without nodes on `docs generate --no-compile`, so lineage loses every column schema; dbt-duckdb
// 1.9.6 works beside dbt-core 1.8.
struct AdapterLine {
    const char* dialect;
    const char* version;      // the dbt-core minor version asked for
    const char* requirement;  // what the installer is asked for, after the adapter's name
    long major, minor;        // the adapter's oldest minor version that counts as in place
};
const AdapterLine KNOWN_GOOD_LINES[] = {{"duckdb", "1.8", "~=1.9.6", 1, 9}};

const AdapterLine* known_good_line(const py::object& dialect, const std::string& version) {
    const std::string name = pyx::str(dialect);
    for (const AdapterLine& line : KNOWN_GOOD_LINES)
        if (name == line.dialect && version == line.version) return &line;
    return nullptr;
}

// The version prefix as numbers; nullopt when a part is not a plain number.
std::optional<std::vector<long>> numeric_prefix(const py::list& prefix) {
    std::vector<long> out;
    for (auto part : prefix) {
        std::string text = pyx::str(part);
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        out.push_back(std::stol(text));
    }
    return out;
}

}  // namespace

// Whether the first listed distribution whose line holds "dbt-<dialect>" is at `version`'s minor
// version. From dbt 1.8 on, adapters are released apart from dbt-core: an adapter of a later minor
// version on a dbt-core of the requested one (the default stack: dbt-duckdb 1.9 on dbt-core 1.8)
// counts as installed too, so an installation never replaces a working newer adapter; where a
// known-good line stands in for the plain rule's, an adapter older than that line does not count.
bool is_dbt_installed(py::object dialect, py::object version) {
    // The installer's warnings go where those of every process the command starts go.
    py::object proc = pyx::attr("subprocess", "run")(pip_command({"list"}),
                                                     "stdout"_a = pyx::attr("subprocess", "PIPE"),
                                                     "stderr"_a = pyx::children_stderr());
    if (proc.attr("returncode").cast<long>() != 0) return false;
    py::str listing = proc.attr("stdout").attr("decode")("utf-8");
    py::list lines = listing.attr("splitlines")();
    const std::string search = adapter_name(dialect);
    py::list wanted = version_prefix(py::str(pyx::str(version)));
    const AdapterLine* good = known_good_line(dialect, pyx::str(version));
    for (auto line : lines) {
        if (!pyx::truthy(line.attr("__contains__")(py::str(search)))) continue;
        py::list words = line.attr("split")();
        py::list installed = version_prefix(words[py::len(words) - 1]);
        if (installed.equal(wanted) && good == nullptr) return true;
        auto want = numeric_prefix(wanted), have = numeric_prefix(installed);
        if (!want || !have || *want < std::vector<long>{1, 8}) return false;
        if (*have < (good ? std::vector<long>{good->major, good->minor} : *want)) return false;
        for (auto other : lines) {
            py::list core = other.attr("split")();
            if (py::len(core) >= 2 && pyx::str(core[0]) == "dbt-core")
                return version_prefix(core[py::len(core) - 1]).equal(wanted);
        }
        return false;
    }
    return false;
}

// The adapter and the matching dbt-core are installed in one installer run, which either
// succeeds or leaves the environment as it was; only then are the other dbt distributions that
// the new ones do not need removed, so a failed installation never leaves the environment
// without the dbt it had.
InstallOutcome setup_dbt(py::object dialect, py::object version) {
    const std::string adapter = adapter_name(dialect);
    const std::string minor = pyx::str(version);
    if (is_dbt_installed(dialect, version))
        return {py::str(""), py::str(adapter + " " + minor + " is already installed")};

    py::object run = pyx::attr("subprocess", "run");
    py::object frozen = run(pip_command({"freeze"}), "capture_output"_a = true, "text"_a = true);
    std::vector<std::string> dbt_lines;
    for (auto line : frozen.attr("stdout").attr("splitlines")()) {
        std::string text = pyx::str(line);
        if (text.rfind("dbt-", 0) == 0) dbt_lines.push_back(text);
    }

    py::list install = pip_command({"install"});
    const AdapterLine* good = known_good_line(dialect, minor);
    install.append(
        py::str(adapter + (good ? std::string(good->requirement) : "~=" + minor + ".0")));
    install.append(py::str("dbt-core~=" + minor + ".0"));
    py::object installed = run(install, "capture_output"_a = true, "text"_a = true);

    if (!is_dbt_installed(dialect, version))
        return {installed.attr("stderr"), installed.attr("stdout")};

    py::set needed = requirement_closure({canonical(py::str(adapter)), "dbt-core"});
    py::list uninstall = pip_command({"uninstall", "-y"});
    for (const auto& line : dbt_lines) {
        py::str name(canonical(freeze_line_name(line)));
        if (!needed.contains(name)) uninstall.append(name);
    }
    if (py::len(uninstall) > 5) run(uninstall, "capture_output"_a = true, "text"_a = true);
    return {py::str(""), py::str(adapter + " " + minor + " has been successfully installed")};
}

}  // namespace morvalink::cli::lib::install

MORVALINK_MODULE(cli_lib_install, m) {
    using namespace pybind11;
    m.def("is_dbt_installed", &morvalink::cli::lib::install::is_dbt_installed, arg("dialect"),
          arg("version"),
          "Whether the dbt adapter of `dialect` is installed at the minor version `version`.");
    m.def(
        "setup_dbt",
        [](object dialect, object version) {
            return morvalink::cli::lib::install::setup_dbt(dialect, version).to_python();
        },
        arg("dialect"), arg("version"),
        "Installs the dbt adapter of `dialect` with dbt-core at `version`; returns "
        "(error text, output text).");
}
