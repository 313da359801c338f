// The dbt artifacts exchanged with the cloud service: the refresh job's upload of the target
// directory and CI's download of the main branch's latest archive.
#include "morvalink/cloud/artifacts.hpp"

#include <string>

#include "morvalink/cli/lib/logger.hpp"
#include "morvalink/cloud/api.hpp"
#include "pyx/lib.hpp"
#include "pyx/settings.hpp"

namespace morvalink::cloud::artifacts {

namespace {

const char* MODULE = "morvalink.cloud.artifacts";

py::object os_path(const char* name) {
    return pyx::attr("os.path", name);
}

[[noreturn]] void refuse(const std::string& why) {
    pyx::raise(PyExc_ValueError, "Refusing the artifacts archive: " + why);
}

// Refuses an archive with absolute names, "..", links, more entries or more bytes once unpacked
// than the caps allow, or no manifest.json at its root.
void check_archive(py::object zf) {
    const long long max_members = pyx::count(pyx::settings::ARTIFACTS_MAX_MEMBERS);
    const long long max_bytes = pyx::count(pyx::settings::ARTIFACTS_MAX_BYTES);
    py::object re = pyx::imp("re");
    py::object is_link = pyx::attr("stat", "S_ISLNK");
    py::list members = zf.attr("infolist")();
    if (static_cast<long long>(py::len(members)) > max_members)
        refuse(std::to_string(py::len(members)) + " entries, more than the cap of " +
               std::to_string(max_members));
    long long total = 0;
    bool manifest = false;
    for (auto info : members) {
        std::string name = pyx::str(info.attr("filename"));
        std::string quoted = pyx::str(py::repr(info.attr("filename")));
        if (!name.empty() && (name[0] == '/' || name[0] == '\\'))
            refuse("the entry " + quoted + " has an absolute name");
        if (pyx::truthy(re.attr("match")("^[A-Za-z]:", name)))
            refuse("the entry " + quoted + " has an absolute name");
        py::list parts = re.attr("split")(R"([\\/])", name);
        if (parts.contains(py::str("..")))
            refuse("the entry " + quoted + " climbs out of the directory");
        long mode = py::int_(info.attr("external_attr")).cast<long>() >> 16;
        if (pyx::truthy(is_link(mode))) refuse("the entry " + quoted + " is a link");
        total += py::int_(info.attr("file_size")).cast<long long>();
        if (name == "manifest.json") manifest = true;
    }
    if (total > max_bytes)
        refuse("it unpacks to " + std::to_string(total) + " bytes, more than the cap of " +
               std::to_string(max_bytes));
    if (!manifest) refuse("it holds no manifest.json");
}

// ---- where the archive may land -----------------------------------------------------------------

bool inside(py::object path, py::object dir) {
    py::object common = os_path("commonpath")(py::make_tuple(path, dir));
    return py::str(common).equal(py::str(dir));
}

// The directory whose links a receiving path may follow: the working directory (the checkout)
// for a path inside it; a path elsewhere is the caller's own choice, and only the links inside
// it are held to it.
py::object anchor_of(py::object target) {
    py::object cwd = pyx::attr("os", "getcwd")();
    py::object absolute = pyx::lib::abspath()(target);
    return inside(absolute, cwd) ? cwd : absolute;
}

// Refuses `path` when it is, or passes through, a symbolic link that leads outside `anchor`:
// nothing is written through such a link. The parts of the path that do not exist yet are
// created afterwards as plain directories.
void check_links(py::object path, py::object anchor) {
    py::object absolute = pyx::lib::abspath()(path);
    if (!inside(absolute, anchor)) return;
    py::object real_anchor = pyx::lib::realpath()(anchor);
    py::object here = anchor;
    py::list parts = py::str(pyx::lib::relpath()(absolute, anchor)).attr("split")(os_path("sep"));
    for (auto part : parts) {
        if (pyx::str(part) == ".") continue;
        here = pyx::lib::path_join()(here, part);
        if (!pyx::truthy(os_path("lexists")(here))) return;
        if (!pyx::truthy(os_path("islink")(here))) continue;
        py::object real = pyx::lib::realpath()(here);
        if (!inside(real, real_anchor))
            pyx::raise(PyExc_ValueError, "Refusing to write the artifacts into " + pyx::str(path) +
                                             ": " + pyx::str(here) + " is a link to " +
                                             pyx::str(real) + ", outside " + pyx::str(anchor));
    }
}

// Moves every file under `from` to the same place under `to`, replacing files of the same name;
// no directory on the way may be a link that leads outside `anchor`.
void move_tree(py::object from, py::object to, py::object anchor) {
    py::object os = pyx::imp("os");
    for (auto walked : os.attr("walk")(from)) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(walked);
        py::object rel = pyx::lib::relpath()(t[0], from);
        py::object dest_dir = os_path("normpath")(pyx::lib::path_join()(to, rel));
        check_links(dest_dir, anchor);
        pyx::lib::makedirs()(dest_dir, "exist_ok"_a = true);
        for (auto file : t[2])
            os.attr("replace")(pyx::lib::path_join()(t[0], file),
                               pyx::lib::path_join()(dest_dir, file));
    }
}

}  // namespace

py::object get_artifacts(py::object token, py::object org, py::object target_filepath,
                         py::object artifact_id, bool unzip) {
    // A receiving path that leads outside through a link is refused before anything is fetched.
    py::object anchor = anchor_of(target_filepath);
    check_links(target_filepath, anchor);
    py::object client = api::client(org, token);
    py::object response = (!artifact_id.is_none() && pyx::truthy(artifact_id))
                              ? api::get_artifacts(client, artifact_id)
                              : api::get_latest_artifacts(client);
    if (!pyx::truthy(response.attr("ok")))
        pyx::raise(PyExc_Exception, "Error downloading artifacts: " +
                                        pyx::str(api::redact_secret(response.attr("text"), token)));
    py::object os = pyx::imp("os");
    pyx::lib::makedirs()(target_filepath, "exist_ok"_a = true);
    // Downloaded, checked and unpacked in a fresh directory beside the target, then moved in.
    py::object parent = pyx::lib::dirname()(pyx::lib::abspath()(target_filepath));
    py::object staging = pyx::lib::mkdtemp()("prefix"_a = ".artifacts-download-", "dir"_a = parent);
    pyx::finally(
        [&]() {
            py::object zip_path = pyx::lib::path_join()(staging, "artifacts.zip");
            pyx::lib::path_cls()(zip_path).attr("write_bytes")(response.attr("content"));
            if (unzip) {
                py::object content = pyx::lib::path_join()(staging, "content");
                py::object zf = pyx::attr("zipfile", "ZipFile")(zip_path);
                pyx::finally(
                    [&]() {
                        check_archive(zf);
                        zf.attr("extractall")(content);
                    },
                    [&]() { zf.attr("close")(); });
                move_tree(content, target_filepath, anchor);
            }
            os.attr("replace")(zip_path, pyx::lib::path_join()(target_filepath, "artifacts.zip"));
        },
        [&]() { pyx::lib::rmtree()(staging, "ignore_errors"_a = true); });
    return target_filepath;
}

py::object save_artifacts(py::object org, py::object ref, py::object token,
                          py::object dbt_project) {
    // The module's own logger, built with the empty organisation id when the module loaded.
    auto logger = cli::lib::logger::Log::of(pyx::attr(MODULE, "logger"));
    dbt_project.attr("dbt_docs_generate")("compile"_a = true);
    logger.info("[artifacts] zipping artifacts...");
    py::object target = dbt_project.attr("target_path");
    if (!pyx::truthy(os_path("isfile")(pyx::lib::path_join()(target, "manifest.json"))))
        pyx::raise(PyExc_FileNotFoundError, "No manifest.json in the target directory " +
                                                pyx::str(target) +
                                                ": the artifacts are not uploaded");
    // The archive lands whole: made under a hidden name beside it, then renamed into place.
    py::object os = pyx::imp("os");
    const std::string part = ".artifacts." + pyx::str(os.attr("getpid")()) + ".part";
    pyx::on_failure(
        [&] {
            py::object made = pyx::attr("shutil", "make_archive")(part, "zip", target);
            return os.attr("replace")(made, "artifacts.zip");
        },
        [&] {
            try {
                os.attr("unlink")(part + ".zip");
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;
            }
        });
    py::object client = api::client(org, token);
    logger.info("[artifacts] saving artifacts...");
    py::object file = pyx::lib::builtin_open()("artifacts.zip", "rb");
    return pyx::finally(
        [&]() {
            py::object response = api::upload_artifacts(client, ref, file);
            if (!pyx::truthy(response.attr("ok"))) {
                const std::string status = pyx::str(response.attr("status_code"));
                logger.error("[artifacts] upload answered with status " + status + ": " +
                             pyx::str(api::redact_secret(response.attr("text"), token)));
                pyx::raise(PyExc_RuntimeError, "Artifacts upload failed with status " + status);
            }
            return response.attr("json")();
        },
        [&]() { file.attr("close")(); });
}

}  // namespace morvalink::cloud::artifacts

MORVALINK_MODULE(cloud_artifacts, m) {
    using namespace morvalink::cloud::artifacts;
    m.def("save_artifacts", &save_artifacts, py::arg("org"), py::arg("ref"), py::arg("token"),
          py::arg("dbt_project"),
          "Generates the docs, zips the target directory into artifacts.zip and uploads it.");
    m.def("get_artifacts", &get_artifacts, py::arg("token"), py::arg("org"),
          py::arg("target_filepath"), py::arg("artifact_id") = py::none(), py::arg("unzip") = true,
          "Downloads the latest (or one named) artifacts archive and unpacks it into "
          "target_filepath.");
    m.attr("logger") = morvalink::cli::lib::logger::Log(py::str("")).object();
}
