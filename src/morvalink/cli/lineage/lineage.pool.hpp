// Column lineage of large selections over worker processes. Private to
// morvalink.cli.lineage.lineage.
#pragma once

#include "morvalink/cli/lineage/lineage.run.hpp"

namespace morvalink::cli::lineage {

// The number of worker processes for `n` models under the settings (MORVALINK_LINEAGE_WORKERS and
// MORVALINK_LINEAGE_POOL_MIN_MODELS, in pyx/settings.hpp); 1 for one process.
long pool_workers(long n);

// Starts the pool's fork server when a selection of `selected` models will likely use the pool,
// so that it imports the SQL library while the rest of the selection is prepared.
void start_pool_early(long selected);

// Runs the per-model step of `run` (preparation, then column step) for `models` (a list of
// (relation name, compiled SQL)) in fresh worker processes and adds their results into `run` and
// `p.errors` in the models' order, exactly as the one-process road adds them. Returns false,
// having started nothing, when the selection is too small for the pool or the settings ask for
// one process.
bool run_models_in_pool(LineageRun& run, parse::Prepared& p, py::list models, bool use_for_lineage,
                        py::handle lineage_filters);

// The workers' entry points, defined on morvalink.cli.lineage.lineage (so they pickle by
// reference).
void define_pool_functions(py::module_& m);

}  // namespace morvalink::cli::lineage
