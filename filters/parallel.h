// The road's way of spreading work over the cores: pieces of a range of
// rows on the scheduler's threads, and a call's cap on its threads.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace filters::parallel {

// The scheduler's library is built without ThreadSanitizer, which therefore
// cannot see that handing a task to another thread orders what the thread
// that made it wrote before, nor that the end of parallel_for orders what
// the tasks wrote. These mark both edges for it, on one token of the whole
// process: a task's own members (its captures) are read only after the
// mark, so the token cannot be one of them. They are nothing in other
// builds.
#if defined(__SANITIZE_THREAD__)
inline char task_token;
inline void ordered_before() { __tsan_release(&task_token); }
inline void ordered_after() { __tsan_acquire(&task_token); }
#else
inline void ordered_before() {}
inline void ordered_after() {}
#endif

// Runs body(begin, end) over [0, count) in pieces of at most `grain`, on
// the caller's thread alone or spread by the scheduler.
template <class Body>
void spread(int count, int grain, bool parallel, const Body& body) {
    // In 64 bits: a piece may end at nearly INT_MAX rows.
    auto pieces = [&](int begin, int end) {
        for (long long first = begin; first < end; first += grain)
            body(static_cast<int>(first), static_cast<int>(std::min<long long>(first + grain, end)));
    };
    if (!parallel || count <= grain) {
        pieces(0, count);
        return;
    }
    // The scheduler copies the task when it splits the range, maybe on a
    // thread that stole it: each copy and each call is ordered after what
    // the copy it came from was made of.
    struct Task {
        const decltype(pieces)* run;
        Task(const decltype(pieces)* run) : run(run) {}
        Task(const Task& other) {
            ordered_after();
            run = other.run;
            ordered_before();
        }
        Task& operator=(const Task&) = delete;
        void operator()(const tbb::blocked_range<int>& r) const {
            ordered_after();
            (*run)(r.begin(), r.end());
            ordered_before();
        }
    };
    ordered_before();
    // The tasks run with the caller's floating-point settings (rounding,
    // denormals), as the caller's own thread would; an arena otherwise keeps
    // the settings of the thread that first made it.
    tbb::task_group_context context(tbb::task_group_context::bound,
                                    tbb::task_group_context::default_traits | tbb::task_group_context::fp_settings);
    tbb::parallel_for(tbb::blocked_range<int>(0, count, grain), Task(&pieces), context);
    ordered_after();
}

// body(parallel, workers) on the threads `threads` allows (see
// RoadOptions::threads).
template <class Body>
auto on_threads(int threads, const Body& body) -> decltype(body(false, 1)) {
    if (threads == 1) return body(false, 1);
    if (threads <= 0) {
        const int workers = tbb::this_task_arena::max_concurrency();
        return body(workers > 1, workers);
    }
    // An arena of its own caps this call's threads; the workers come from the
    // one process-wide pool, so many callers at once never oversubscribe.
    // More threads than cores would only wait for each other.
    threads = std::min(threads, tbb::info::default_concurrency());
    if (threads == 1) return body(false, 1);
    tbb::task_arena arena(threads);
    decltype(body(false, 1)) result{};
    arena.execute([&] { result = body(true, threads); });
    return result;
}

}  // namespace filters::parallel
