// The package's main module: binds `app`; run as a program, the bootstrap calls it.
#include "pyx/pyx.hpp"

MORVALINK_MODULE(__main__, m) {
    m.attr("app") = pyx::attr("morvalink.cli.main", "app");
}
