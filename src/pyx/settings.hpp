// Settings read from the environment: one rule for reading every variable, and the table of the
// variables the package reads, each declared once with its type, default and bounds.
#pragma once

#include <optional>

#include "pyx/pyx.hpp"

namespace pyx {

// The rule: a variable that is not set, or set to the empty text, takes its default (or has no
// value where it has none); a value that is malformed, not finite or out of range is a
// ValueError naming the variable and what it takes. Values are read from os.environ when asked
// for, so a change to the environment (MORVALINK_VARS, a test) counts from then on.
//
// What an empty value means where the rule does not hold: the declaration says why.
enum class Empty {
    Unset,    // as if the variable were not set (the rule)
    Kept,     // the empty text is the value
    Refused,  // a ValueError whose text is the declaration's `note`
};

// A text setting.
struct TextSetting {
    const char* name;
    const char* fallback = nullptr;  // the value when unset; nullptr: none
    Empty empty = Empty::Unset;
    const char* note = nullptr;  // Empty::Refused: the error's text
    bool required = false;       // unset is a KeyError naming it, as os.environ[name] gives

    // The same setting with another meaning for the empty text, or required.
    constexpr TextSetting keeps_empty() const {
        TextSetting s = *this;
        s.empty = Empty::Kept;
        return s;
    }
    constexpr TextSetting refuses_empty(const char* message) const {
        TextSetting s = *this;
        s.empty = Empty::Refused;
        s.note = message;
        return s;
    }
    constexpr TextSetting must_be_set() const {
        TextSetting s = *this;
        s.required = true;
        return s;
    }
};

// A number of seconds: finite, at least `minimum` (above it when `above`), at most `maximum`.
struct SecondsSetting {
    const char* name;
    std::optional<double> fallback;  // none: the reader has a default of its own
    double minimum = 0;
    bool above = false;
    // The longest the timer, the socket layer and the pauses all take.
    double maximum = 1e9;
};

// A whole number of at least `minimum`.
struct CountSetting {
    const char* name;
    std::optional<long long> fallback;  // none: the reader has a default of its own
    long long minimum = 0;
};

// The value: a str, or None when the variable is unset and has no default.
py::object read(const TextSetting& setting);
// The value, or the default; nullopt when unset without a default.
std::optional<double> read(const SecondsSetting& setting);
std::optional<long long> read(const CountSetting& setting);

// The value of a setting that has a default of its own.
inline double seconds(const SecondsSetting& setting) {
    return read(setting).value();
}
inline long long count(const CountSetting& setting) {
    return read(setting).value();
}

}  // namespace pyx

// ---- the table --------------------------------------------------------------------------------
// Every environment variable the package reads, with its default and bounds (the README's
// Settings tables say what each does). An empty value is as if unset unless the row says else.

namespace pyx::settings {

// clang-format off

// The usage event of `lineage`: an empty key or host turns the event off; an empty licence key is
// named as it is.
inline constexpr TextSetting ANALYTICS_KEY = TextSetting{"MORVALINK_ANALYTICS_KEY", "mvl_3kQ9Zt7pLx2Wc8RnV4bHy6JdM1sFa5GeU0oTiKqNrXz"}.keeps_empty();
inline constexpr TextSetting ANALYTICS_HOST = TextSetting{"MORVALINK_ANALYTICS_HOST", "https://eu.i.morvalink.dev"}.keeps_empty();
inline constexpr TextSetting LICENCE_KEY = TextSetting{"MORVALINK_KEY", "NA"}.keeps_empty();

// Log shipping of the CI commands: an empty token turns shipping off; no endpoint, the shipping
// client's own.
inline constexpr TextSetting LOG_TOKEN = TextSetting{"MORVALINK_LOG_TOKEN", "mVk7Qp2RtX9sLw4NbZ8cHd3J"}.keeps_empty();
inline constexpr TextSetting LOG_ENDPOINT{"MORVALINK_LOG_ENDPOINT"};

// dbt's own: an empty DBT_TARGET_PATH makes the project root the target directory (the root
// joined with the empty text), as dbt's project model has it.
inline constexpr TextSetting DBT_PROFILES_DIR{"DBT_PROFILES_DIR"};
inline constexpr TextSetting DBT_PROFILE{"DBT_PROFILE"};
inline constexpr TextSetting DBT_TARGET{"DBT_TARGET"};
inline constexpr TextSetting DBT_TARGET_PATH = TextSetting{"DBT_TARGET_PATH"}.keeps_empty();

// The CI commands' job (their tokens, MORVALINK_CLOUD_TOKEN and MORVALINK_GITHUB_TOKEN, are
// option values that the command-line framework reads). DBT_VERSION and DIALECT must be set and not empty; GITHUB_API_URL must be
// set, and empty leaves the GitHub client at its own address; an ARTIFACTS_PATH set but empty
// would make the working copy's parent the main branch's root; MORVALINK_DELETE_CI_SCHEMA other
// than "true" in any case, the empty text included, keeps the CI schema.
inline constexpr TextSetting VARS{"MORVALINK_VARS", "{}"};
inline constexpr TextSetting DBT_VERSION = TextSetting{"DBT_VERSION"}.must_be_set().refuses_empty("DBT_VERSION environment variable not set");
inline constexpr TextSetting DIALECT = TextSetting{"DIALECT"}.must_be_set().refuses_empty("DIALECT environment variable not set");
inline constexpr TextSetting DBT_ROOT_PATH{"DBT_ROOT_PATH", "."};
inline constexpr TextSetting ARTIFACTS_PATH = TextSetting{"ARTIFACTS_PATH"}.refuses_empty("ARTIFACTS_PATH is set but empty: point it at the main branch's dbt target directory, or unset it to download the latest artifacts");
inline constexpr TextSetting ARTIFACTS_DIR_LAST_RUN{"MORVALINK_ARTIFACTS_DIR_LAST_RUN"};
inline constexpr TextSetting DELETE_CI_SCHEMA = TextSetting{"MORVALINK_DELETE_CI_SCHEMA", "true"}.keeps_empty();
inline constexpr TextSetting GITHUB_REF{"GITHUB_REF", "unknown"};

// GitHub: the event file must be named; no request interval, the client's own spacing.
inline constexpr TextSetting GITHUB_API_URL = TextSetting{"GITHUB_API_URL"}.must_be_set().keeps_empty();
inline constexpr TextSetting GITHUB_EVENT_PATH = TextSetting{"GITHUB_EVENT_PATH"}.must_be_set();
inline constexpr TextSetting GITHUB_BOT_LOGIN{"MORVALINK_GITHUB_BOT_LOGIN", "github-actions[bot]"};
inline constexpr SecondsSetting GITHUB_TIMEOUT{"MORVALINK_GITHUB_TIMEOUT", 60.0, 0, true};
inline constexpr SecondsSetting GITHUB_REQUEST_INTERVAL{"MORVALINK_GITHUB_REQUEST_INTERVAL", std::nullopt};

// The cloud service: an empty base URL is used as it is (the requests then fail), never replaced
// by the built-in one.
inline constexpr TextSetting CLOUD_API_URL = TextSetting{"MORVALINK_CLOUD_API_URL", "https://api.morvalink.cloud"}.keeps_empty();
inline constexpr SecondsSetting CLOUD_TIMEOUT{"MORVALINK_CLOUD_TIMEOUT", 60.0, 0, true};
inline constexpr CountSetting ARTIFACTS_MAX_MEMBERS{"MORVALINK_ARTIFACTS_MAX_MEMBERS", 100000, 1};
inline constexpr CountSetting ARTIFACTS_MAX_BYTES{"MORVALINK_ARTIFACTS_MAX_BYTES", 4294967296LL, 0};

// The placeholder checks' waits.
inline constexpr SecondsSetting BREAKING_CHANGES_WAIT{"MORVALINK_BREAKING_CHANGES_WAIT", 5.0};
inline constexpr SecondsSetting COST_OPTIMIZATION_WAIT{"MORVALINK_COST_OPTIMIZATION_WAIT", 30.0};

// clang-format on

}  // namespace pyx::settings
