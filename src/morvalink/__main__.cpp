// The package's main module: binds `app`; run as a program, the bootstrap calls it.
#include "morvalink/cli/main.hpp"

MORVALINK_MODULE(__main__, m) {
    m.attr("app") = morvalink::cli::main::app();
}
