// The C++ API of morvalink.cli.utils.pools: worker processes that start from a fork server, receive
// their state once, end with the command however it ends, and leave nothing behind.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "pyx/pyx.hpp"

namespace morvalink::cli::utils::pools {
namespace py = pybind11;

// ---- in the calling process -----------------------------------------------------------------

// The start method of the package's pools: workers forked from a fork server, a fresh interpreter
// that has imported `preload` (libraries only) once for all of them, so a worker starts in
// milliseconds with those libraries loaded and inherits nothing of the command (no threads, no
// project). The server belongs to this process and ends with it; it is started now when `start`
// is true (while the command prepares what the pool will need), otherwise by the first worker.
// From then on a child that this process forks (os.fork, in a script or a server that calls the
// package) starts as a fresh process would: it holds none of this process's pools, fork server
// or resource tracker, which end with this process, and starts its own on its first pool.
py::object fork_server(const std::vector<std::string>& preload, bool start = false);

// The number of workers for `items` with at most `limit` of them; 1 inside a pool's worker, whose
// own calls never start another pool.
long worker_count(long items, long limit);

// Runs `body` with the hand-over of a pool: `state` pickled once into a private folder (mode
// 0700) for all the workers to read, the environment of this process, and the reading end of a
// pipe whose writing end only this process holds. `body` starts the pool and hands the hand-over
// (a tuple) to each worker as it starts, where worker_start takes it. However `body` ends, and
// however this process ends, the pipe closes: a worker that is still running gets SIGTERM from
// the kernel and ends. When `body` has ended, the pool's workers are waited for (killed after a
// grace period: no wait on the way out lasts longer) and then the folder is removed, with the
// workers' own folders in it. Returns what `body` returns.
py::object run(py::handle state, const std::function<py::object(py::object handover)>& body);

// Runs `task` on each of `items` in `workers` worker processes of `context` (a fork server's,
// inside `run`'s body) and passes each result to `each` in the items' order. Each worker runs
// `init`(handover) once, then `task`(item) for the items it is sent; `init` and `task` are
// functions of a module (they pickle by reference). An error that `task` or `init` raises is
// raised here, and so is the end of a worker before its answer (RuntimeError). Driven from this
// thread alone: it starts no thread, and an interruption reaches it wherever it waits.
void map(py::handle context, long workers, py::handle init, py::handle task, py::handle handover,
         py::list items, const std::function<void(py::handle)>& each);

// ---- in a worker ----------------------------------------------------------------------------

// Starts a pool's worker from its hand-over: it takes the caller's environment (its temporary
// folder the pool's folder, which the caller removes once its workers have ended), ties its life to
// the caller's pipe (SIGTERM when the caller is gone or ends the pool), ends on SIGINT, SIGTERM,
// SIGHUP, SIGQUIT and `stop_signals` (the pool library's own way to stop a worker), and loads the
// state, which it returns (also later through worker_state). Outside a task the first such signal
// ends the worker at once; inside one (worker_task) it interrupts the task first, and later ones
// wait for the task's clean-up. A worker told to stop ends within the grace period whatever it
// waits for.
py::object worker_start(py::handle handover, std::initializer_list<int> stop_signals = {});

// The state that worker_start loaded in this worker.
py::object worker_state();

// A folder of this worker's own inside the pool's folder, created on first use and removed when
// the worker ends.
py::object worker_folder();

// The end of a worker that finished its work: its folder is removed.
void worker_end();

// Runs one task of the worker: a signal that ends the worker raises KeyboardInterrupt inside the
// task (so its clean-ups run and a query it waits for is cancelled), and its grace period starts
// when the signal comes, also while the task waits in a library call. Once the task has unwound,
// the worker ends at once when its caller is gone; otherwise `stop` raises what has the pool
// library stop the worker in good order (the library then sees its tasks through).
py::object worker_task(const std::function<py::object()>& body, const std::function<void()>& stop);

}  // namespace morvalink::cli::utils::pools
