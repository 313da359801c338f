// Settings read from the environment: one rule for reading every variable, and the table of the
// variables the package reads, each declared once with its type, default and bounds.
#pragma once

#include <optional>

#include "pyx/pyx.hpp"

namespace pyx {

// The rule: a variable that is not set, or set to the empty text (for a number, white space
// alone: the white space around a number counts for nothing), takes its default (or has no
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
inline constexpr TextSetting ANALYTICS_KEY{.name = "MORVALINK_ANALYTICS_KEY", .fallback = "mvl_3kQ9Zt7pLx2Wc8RnV4bHy6JdM1sFa5GeU0oTiKqNrXz", .empty = Empty::Kept};
inline constexpr TextSetting ANALYTICS_HOST{.name = "MORVALINK_ANALYTICS_HOST", .fallback = "https://eu.i.morvalink.dev", .empty = Empty::Kept};
inline constexpr TextSetting LICENCE_KEY{.name = "MORVALINK_KEY", .fallback = "NA", .empty = Empty::Kept};

// Log shipping of the CI commands: an empty token turns shipping off; no endpoint, the shipping
// client's own.
inline constexpr TextSetting LOG_TOKEN{.name = "MORVALINK_LOG_TOKEN", .fallback = "mVk7Qp2RtX9sLw4NbZ8cHd3J", .empty = Empty::Kept};
inline constexpr TextSetting LOG_ENDPOINT{.name = "MORVALINK_LOG_ENDPOINT"};

// dbt's own: an empty DBT_TARGET_PATH makes the project root the target directory (the root
// joined with the empty text), as dbt's project model has it.
inline constexpr TextSetting DBT_PROFILES_DIR{.name = "DBT_PROFILES_DIR"};
inline constexpr TextSetting DBT_PROFILE{.name = "DBT_PROFILE"};
inline constexpr TextSetting DBT_TARGET{.name = "DBT_TARGET"};
inline constexpr TextSetting DBT_TARGET_PATH{.name = "DBT_TARGET_PATH", .empty = Empty::Kept};

// The CI commands' job (their tokens, MORVALINK_CLOUD_TOKEN and MORVALINK_GITHUB_TOKEN, are option
// values that the command-line framework reads). An ARTIFACTS_PATH set but empty would make the
// working copy's parent the main branch's root; MORVALINK_DELETE_CI_SCHEMA other than "true" in
// any case, the empty text included, keeps the CI schema.
inline constexpr TextSetting VARS{.name = "MORVALINK_VARS", .fallback = "{}"};
inline constexpr TextSetting DBT_VERSION{.name = "DBT_VERSION", .empty = Empty::Refused, .note = "DBT_VERSION environment variable not set", .required = true};
inline constexpr TextSetting DIALECT{.name = "DIALECT", .empty = Empty::Refused, .note = "DIALECT environment variable not set", .required = true};
inline constexpr TextSetting DBT_ROOT_PATH{.name = "DBT_ROOT_PATH", .fallback = "."};
inline constexpr TextSetting ARTIFACTS_PATH{.name = "ARTIFACTS_PATH", .empty = Empty::Refused, .note = "ARTIFACTS_PATH is set but empty: point it at the main branch's dbt target directory, or unset it to download the latest artifacts"};
inline constexpr TextSetting ARTIFACTS_DIR_LAST_RUN{.name = "MORVALINK_ARTIFACTS_DIR_LAST_RUN"};
inline constexpr TextSetting DELETE_CI_SCHEMA{.name = "MORVALINK_DELETE_CI_SCHEMA", .fallback = "true", .empty = Empty::Kept};
inline constexpr TextSetting GITHUB_REF{.name = "GITHUB_REF", .fallback = "unknown"};

// GitHub: an empty API URL leaves the client at GitHub's own address; no request interval, the
// client's own spacing.
inline constexpr TextSetting GITHUB_API_URL{.name = "GITHUB_API_URL", .empty = Empty::Kept, .required = true};
inline constexpr TextSetting GITHUB_EVENT_PATH{.name = "GITHUB_EVENT_PATH", .required = true};
inline constexpr TextSetting GITHUB_BOT_LOGIN{.name = "MORVALINK_GITHUB_BOT_LOGIN", .fallback = "github-actions[bot]"};
inline constexpr SecondsSetting GITHUB_TIMEOUT{.name = "MORVALINK_GITHUB_TIMEOUT", .fallback = 60.0, .minimum = 0, .above = true};
inline constexpr SecondsSetting GITHUB_REQUEST_INTERVAL{.name = "MORVALINK_GITHUB_REQUEST_INTERVAL", .fallback = std::nullopt, .minimum = 0};

// The cloud service: an empty base URL is used as it is (the requests then fail), never replaced
// by the built-in one.
inline constexpr TextSetting CLOUD_API_URL{.name = "MORVALINK_CLOUD_API_URL", .fallback = "https://api.morvalink.cloud", .empty = Empty::Kept};
inline constexpr SecondsSetting CLOUD_TIMEOUT{.name = "MORVALINK_CLOUD_TIMEOUT", .fallback = 60.0, .minimum = 0, .above = true};
inline constexpr CountSetting ARTIFACTS_MAX_MEMBERS{.name = "MORVALINK_ARTIFACTS_MAX_MEMBERS", .fallback = 100000, .minimum = 1};
inline constexpr CountSetting ARTIFACTS_MAX_BYTES{.name = "MORVALINK_ARTIFACTS_MAX_BYTES", .fallback = 4294967296LL, .minimum = 0};

// The placeholder checks' waits.
inline constexpr SecondsSetting BREAKING_CHANGES_WAIT{.name = "MORVALINK_BREAKING_CHANGES_WAIT", .fallback = 5.0, .minimum = 0};
inline constexpr SecondsSetting COST_OPTIMIZATION_WAIT{.name = "MORVALINK_COST_OPTIMIZATION_WAIT", .fallback = 30.0, .minimum = 0};

// Column lineage's worker processes: how many (default: the cores this process may run on, its
// CPU affinity), and the smallest number of selected models for which they are started. Below 25
// the pool's start-up (a fork server importing the SQL library, workers receiving the project's
// names and schema) costs more than it saves: measured with bench/lineage_bench.py --threshold
// --repeat 3 on 8 cores, the pool took 1.04x the one-process time for 10 models, 0.82x for 25,
// 0.61x for 50 and 0.46x for 100.
inline constexpr CountSetting LINEAGE_WORKERS{.name = "MORVALINK_LINEAGE_WORKERS", .fallback = std::nullopt, .minimum = 1};
inline constexpr CountSetting LINEAGE_POOL_MIN_MODELS{.name = "MORVALINK_LINEAGE_POOL_MIN_MODELS", .fallback = 25, .minimum = 0};

// clang-format on

}  // namespace pyx::settings
