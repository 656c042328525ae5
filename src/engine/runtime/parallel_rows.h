#pragma once
// Rows of one raster spread over the spare cores. A render alone on the machine leaves most
// cores idle; several renders at once already use them, so a call takes helpers only for the
// cores no other call is using (none when the engine threads are all busy) and the caller
// always works itself. The work items must be independent: each gives the same bytes on any
// thread. The page module (one thread) runs everything on the caller.
#include <cstddef>
#include <functional>
#include <memory>

namespace wendelark::engine {

// Held for the length of one request's work (a render): the spare cores are those no
// request is using.
class EngineWorkScope {
 public:
  EngineWorkScope();
  ~EngineWorkScope();
  EngineWorkScope(const EngineWorkScope&) = delete;
  EngineWorkScope& operator=(const EngineWorkScope&) = delete;
};

// Slots a caller may use for one parallel_rows call made now: 1 (only itself) up to a few.
// Scratch kept per slot is indexed by the slot number parallel_rows passes.
unsigned parallel_slots(size_t count, size_t grain);

// Off: every call runs on its caller alone, so each request stays on one thread (the
// benchmarks' baseline for requests run side by side). On by default.
void set_row_helpers(bool enabled);

// Held while this thread does work too small to pay for the helpers (a small document's
// whole composite costs less than their start in a fresh process, and about their wake-ups
// later): every call of this thread runs on it alone, as with the helpers off.
class CallerOnlyScope {
 public:
  CallerOnlyScope();
  ~CallerOnlyScope();
  CallerOnlyScope(const CallerOnlyScope&) = delete;
  CallerOnlyScope& operator=(const CallerOnlyScope&) = delete;
};

// One piece of work run beside the caller's own: on a spare core at once if there is one,
// else on the caller when it waits (at once where no helper may be used). wait() (or the
// destructor) returns once it has run.
class BesideTask {
 public:
  // Where no helper may be used: run the work at once, or only when it is waited for (work
  // that waits on what the caller does next).
  enum class Alone { run_now, run_at_wait };
  explicit BesideTask(std::function<void()> work, Alone alone = Alone::run_now);
  ~BesideTask();
  BesideTask(const BesideTask&) = delete;
  BesideTask& operator=(const BesideTask&) = delete;
  void wait();
  // Whether a thread has begun the work.
  bool started() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Calls work(slot, begin, end) over [0, count) in ranges of `grain`, with slots < `slots`
// (each slot on one thread at a time). Returns when every range is done.
void parallel_rows(size_t count, size_t grain, unsigned slots,
                   const std::function<void(unsigned slot, size_t begin, size_t end)>& work);

}  // namespace wendelark::engine
