#include "parallel/parallel_pvalue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/assert.h"
#include "base/byte_count.h"
#include "parallel/cache_pool.h"
#include "parallel/offset_chain.h"
#include "parallel/record_run.h"
#include "parallel/word_cursor.h"
#include "parallel/work_choice.h"
#include "random/word_supply.h"
#include "stats/fast_pvalue.h"
#include "stats/record_plan.h"
#include "stats/term_cache.h"

namespace tp {

namespace {

constexpr std::uint64_t no_record = UINT64_MAX;

// One producer makes snapshots for several workers: more workers get more
// producers, each jumping over the others' batches.
constexpr std::size_t workers_per_producer = 6;
constexpr std::size_t max_producers = 3;

// The longest a finished record waits for the consumer to look; records
// ready one after another wake it once for a run of this many.
constexpr std::chrono::milliseconds result_poll{2};
constexpr std::size_t ready_run = 64;

std::int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A record in the window. Fields are written in three phases: by submit()
// before `number` is published; by the worker that builds the plan before
// `planned` is published; and the rest under the scheduler's lock. Workers
// touch the plan, the term cache and the run's storage only while counted
// in `users` under an activation (or a warm-up) that is still current; the
// slot is given to another record only once its users are gone.
struct Slot {
  std::atomic<std::uint64_t> number{no_record};
  std::string name;
  Trajectory trajectory;
  // Read ahead of plan_next by planners whose view of it may be stale, so
  // from a slot already given to a later record: their claim then fails
  // and the value is dropped, but the read must not race the write.
  std::atomic<std::size_t> samples{0};

  RecordPlan plan;
  std::size_t plan_bytes = 0;  // plan.bytes() as last counted
  // The record was taken while a worker was still inside: its plan's
  // memory goes back when the last one leaves.
  std::atomic<bool> plan_release_pending{false};
  ChunkLayout layout;
  std::atomic<bool> planned{false};
  std::atomic<bool> huge{false};
  RecordRun run;

  alignas(64) std::atomic<int> users{0};
  std::atomic<bool> release_pending{false};
  Evidence warm;  // from a warm-up, with the plan
  std::atomic<TermCache*> cache{nullptr};

  // Under the lock.
  RecordProgress progress;
  Placed placed;
  bool has_offset = false;  // progress refers to the run at active_offset
  std::uint64_t active_offset = 0;
  std::uint64_t activation = RecordRun::none;
  bool waits_for_cache = false;
  double pvalue = 0.0;
  std::uint64_t words = 0;
};

// A worker's scratch for one chunk at a time: two of them, as a bulk chunk
// may stop between blocks for a chunk of the chain.
struct Context {
  BlockScratch block;
  std::vector<double> statistics;
  std::vector<std::uint64_t> bits;
  WordCursor cursor;
  std::size_t counted = 0;  // bytes() as last counted

  std::size_t bytes() const noexcept {
    const auto of = [](const auto& v) { return v.capacity() * sizeof(v[0]); };
    return of(block.draws) + of(block.totals) + of(block.simulated) +
           of(block.rows) + of(block.scored) + of(statistics) + of(bits) +
           cursor.bytes();
  }
};

// A counter written by one thread and read by any.
struct Tally {
  std::atomic<std::uint64_t> value{0};
  void add(std::uint64_t n) noexcept {
    value.store(value.load(std::memory_order_relaxed) + n,
                std::memory_order_relaxed);
  }
  std::uint64_t get() const noexcept {
    return value.load(std::memory_order_relaxed);
  }
};

struct Worker {
  std::size_t index = 0;  // its reader number for the word supply
  Tally chain_ns, bulk_ns, plan_ns, snapshot_ns, idle_ns;
  Tally chain_simulations, bulk_simulations, warm_simulations;
  std::uint64_t nested_ns = 0;  // chain chunks inside the bulk chunk running
  Context bulk;
  Context chain;
  std::uint64_t last = no_record;  // the record of its last bulk chunk
};

// The scheduler's mutex, timing how long it is held and counting the
// acquisitions that had to wait. As a BasicLockable it also serves the
// condition variables, whose waits then count as not held.
class TimedMutex {
 public:
  void lock() {
    if (!mutex_.try_lock()) {
      contended_.fetch_add(1, std::memory_order_relaxed);
      mutex_.lock();
    }
    since_ = now_ns();
    acquisitions_.fetch_add(1, std::memory_order_relaxed);
  }
  void unlock() {
    held_.fetch_add(static_cast<std::uint64_t>(now_ns() - since_),
                    std::memory_order_relaxed);
    mutex_.unlock();
  }
  std::uint64_t held_ns() const noexcept { return held_.load(); }
  std::uint64_t acquisitions() const noexcept { return acquisitions_.load(); }
  std::uint64_t contended() const noexcept { return contended_.load(); }

 private:
  std::mutex mutex_;
  std::int64_t since_ = 0;  // by the holder
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> acquisitions_{0};
  std::atomic<std::uint64_t> contended_{0};
};

struct AtomicCounters {
  std::atomic<std::uint64_t> window_full{0}, ring_full{0}, cache_waits{0},
      plans_bounded{0}, huge_chunks{0}, speculations{0}, foretold{0},
      roll_backs{0}, activations{0}, reruns{0}, warm_ups{0}, chunks{0},
      wasted_chunks{0};
  static void add(std::atomic<std::uint64_t>& c) {
    c.fetch_add(1, std::memory_order_relaxed);
  }
};

}  // namespace

struct ParallelPvalues::State {
  State(Engine::result_type seed, unsigned worker_count, std::int32_t max_sims,
        std::int32_t hit_limit, const Limits& l)
      : max_simulations(std::max(max_sims, 0)),
        max_hits(hit_limit),
        workers(std::max(worker_count, 1u)),
        limits(l),
        slots(std::max<std::size_t>(l.window_records, 1)),
        pool(l.term_caches > 0 ? l.term_caches : 3 * workers + 4,
             l.term_cache_bytes, &bytes),
        supply(seed, l.snapshots, l.snapshot_batch, 1, workers,
               l.snapshot_blocks) {
    for (auto& s : slots) s = std::make_unique<Slot>();
    // The ring as a whole, though its pages are touched only as it fills.
    bytes.change(0, l.snapshots * sizeof(Engine));
  }

  Slot& slot(std::uint64_t n) { return *slots[n % slots.size()]; }

  // Workers.
  struct Probe;
  bool open_chunk(std::uint64_t n);
  void work(Worker& w);
  bool try_chunk(Worker& w, Context& ctx, std::uint64_t n, bool may_yield);
  bool try_rerun(Worker& w, std::uint64_t n);
  void run_claimed(Worker& w, Context& ctx, std::uint64_t n,
                   const RecordRun::Claim& claim, bool may_yield);
  bool simulate(Worker& w, Context& ctx, Slot& s, const RecordRun::Claim& claim,
                bool may_yield);
  bool produce_snapshots(bool urgent);
  // Plans are claimed a batch at a time, in record order; the question
  // whether there is a batch to plan and its claim are one call, so that
  // a worker told yes always has the batch.
  struct PlanBatch {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
  };
  bool claim_plans(bool urgent, PlanBatch& batch);
  void build_plans(Worker& w, const PlanBatch& batch, bool urgent);
  Evidence warm_up(Worker& w, Slot& s, TermCache& cache);
  // Records past the frontier that are planned and warmed ahead.
  std::uint64_t plans_ahead() const { return 2 * std::uint64_t{workers} + 8; }
  void help_chain(Worker& w);
  bool enter(Slot& s, std::uint64_t activation);
  void leave(Slot& s);
  // Chunks claimed before this time and not done may be run again.
  std::int64_t stale_before() const {
    return now_ns() - std::chrono::duration_cast<std::chrono::nanoseconds>(
                          limits.rerun_after)
                          .count();
  }
  // Whether record n's current activation has a chunk to run again.
  bool has_stale_chunk(std::uint64_t n, std::int64_t before);
  // Sleeps until woken, unless the probe finds work first: then returns it,
  // claimed as choose_work() claims.
  Work sleep(Worker& w, Probe& probe);
  void wake(std::size_t n);
  // Under the lock: wakes once the lock is released (Locked), so that no
  // thread holds it through a system call.
  void wake_later(std::size_t n) {
    deferred_wakes = std::max(deferred_wakes, n);
  }
  class Locked;
  bool can_run_at(std::uint64_t first_word) const {
    return supply.available(first_word);
  }
  // A record whose block is huge has one chunk running at a time, all such
  // records together: a turn, taken before its claim and given back after.
  // Whether the slot's record is huge can change while a worker looks (the
  // slot gets a plan), so a turn is given back only by its holder.
  bool take_huge_turn(const Slot& s, bool& held);
  void end_huge_turn(bool held) {
    if (held) huge_busy.store(false);
  }

  // Under the lock.
  void on_planned(std::uint64_t n);
  void on_progress(std::uint64_t n, const RecordRun::Progress& p);
  void walk(std::uint64_t n);
  void activate(Slot& s, std::uint64_t offset);
  void deactivate(Slot& s);
  void finish(Slot& s, std::int64_t simulations, std::int32_t hits);
  void release_cache(Slot& s);
  void release_pending_caches();
  void release_plan(Slot& s);
  void count_scratch(Context& ctx) {
    const std::size_t now = ctx.bytes();
    bytes.change(std::exchange(ctx.counted, now), now);
  }
  void start_waiting_for_cache();
  void publish_chain();
  void update_low_mark();
  void release_scanned(Slot& s, const RecordRun::Progress& p);
  bool ready(std::uint64_t n);
  void offer_result();
  Placed placed_before(std::uint64_t n);

  const std::int32_t max_simulations;
  const std::int32_t max_hits;
  const unsigned workers;
  Limits limits;

  TimedMutex lock;
  std::condition_variable_any result_ready;
  std::condition_variable_any room_ready;

  std::vector<std::unique_ptr<Slot>> slots;
  // Record numbers. Written under the lock, read anywhere.
  std::atomic<std::uint64_t> submitted{0};
  std::atomic<std::uint64_t> head{0};  // first record not taken
  // The chain record, when it can be claimed from; the first record whose
  // offset is known and whose stop is not (it may still wait for its plan
  // or a term cache), or `submitted` when every record is placed.
  std::atomic<std::uint64_t> chain{no_record};
  std::atomic<std::uint64_t> frontier{0};
  std::atomic<std::uint64_t> frontier_offset{0};
  // The first record not claimed for planning: read anywhere, written
  // under plan_lock, which also guards the counts of the plans claimed for
  // records not taken yet.
  std::atomic<std::uint64_t> plan_next{0};
  std::mutex plan_lock;
  std::size_t planned_samples = 0;
  std::size_t planned_records = 0;
  bool plans_bounded = false;  // a claim was declined for the bound
  // What the run holds for its records, by its own count: trajectories
  // and plans in the window, workers' scratch, term caches, snapshots.
  ByteCount bytes;
  std::atomic<bool> stopping{false};
  std::atomic<bool> huge_busy{false};

  // Under the lock.
  std::uint64_t words_taken = 0;
  std::size_t samples_held = 0;
  bool closed = false;
  bool submit_waiting = false;
  std::uint64_t next_activation = 1;
  // The first record not finished, for the low mark; written under the
  // lock, read by scanners.
  std::atomic<std::uint64_t> first_unfinished{0};
  std::vector<std::uint64_t> pending_releases;
  std::vector<std::uint64_t> pending_plan_releases;
  std::size_t deferred_wakes = 0;
  bool notify_consumer = false;
  CachePool pool;

  WordSupply supply;

  // Sleeping workers.
  std::mutex sleep_lock;
  std::condition_variable sleep_ready;
  std::atomic<int> sleepers{0};
  std::uint64_t sleep_epoch = 0;  // under sleep_lock

  AtomicCounters count;
  std::vector<std::unique_ptr<Worker>> pool_of_workers;
  std::vector<std::thread> threads;
};

// The scheduler's lock for the workers' events, with the wakes asked for
// under it made after it is released.
class ParallelPvalues::State::Locked {
 public:
  explicit Locked(State& st) : st_(st), hold_(st.lock) {}
  ~Locked() {
    const std::size_t n = std::exchange(st_.deferred_wakes, 0);
    const bool consumer = std::exchange(st_.notify_consumer, false);
    hold_.unlock();
    if (consumer) st_.result_ready.notify_one();
    st_.wake(n);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  State& st_;
  std::unique_lock<TimedMutex> hold_;
};

ParallelPvalues::ParallelPvalues(Engine::result_type seed, unsigned workers,
                                 std::int32_t max_simulations,
                                 std::int32_t max_hits, const Limits& limits)
    : state_(std::make_unique<State>(seed, workers, max_simulations, max_hits,
                                     limits)) {
  State& s = *state_;
  for (unsigned i = 0; i < s.workers; ++i) {
    s.pool_of_workers.push_back(std::make_unique<Worker>());
    s.pool_of_workers.back()->index = i;
  }
  for (unsigned i = 0; i < s.workers; ++i)
    s.threads.emplace_back(
        [&s, w = s.pool_of_workers[i].get()] { s.work(*w); });
}

ParallelPvalues::~ParallelPvalues() {
  abort();
  for (std::thread& t : state_->threads) t.join();
}

// ---------------------------------------------------------------------------
// The producer and the consumer.

bool ParallelPvalues::submit(std::string name, Trajectory trajectory) {
  State& st = *state_;
  std::unique_lock<TimedMutex> hold(st.lock);
  const std::uint64_t n = st.submitted.load(std::memory_order_relaxed);
  Slot& s = st.slot(n);
  const auto room = [&] {
    const std::uint64_t head = st.head.load(std::memory_order_relaxed);
    return n - head < st.slots.size() &&
           (n == head ||
            st.samples_held + trajectory.size() <= st.limits.window_samples);
  };
  if (!st.stopping.load() && !room()) {
    AtomicCounters::add(st.count.window_full);
    st.submit_waiting = true;
    st.offer_result();
    if (std::exchange(st.notify_consumer, false)) st.result_ready.notify_one();
    st.room_ready.wait(hold, [&] { return st.stopping.load() || room(); });
    st.submit_waiting = false;
  }
  if (st.stopping.load()) return false;
  // The slot's last record is taken; a worker may still be leaving it (a
  // chunk run past the record's stop), and its term cache and plan memory
  // go back once it has.
  const auto released = [&] {
    return s.users.load() == 0 && s.cache.load() == nullptr &&
           !s.plan_release_pending.load();
  };
  while (!released()) {
    st.release_pending_caches();
    if (released()) break;
    hold.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    hold.lock();
    if (st.stopping.load()) return false;
  }
  s.number.store(no_record);
  s.name = std::move(name);
  s.trajectory = std::move(trajectory);
  s.samples.store(s.trajectory.size(), std::memory_order_relaxed);
  s.planned.store(false);
  s.huge.store(false);
  s.release_pending.store(false);
  s.progress = {};
  s.has_offset = false;
  s.activation = RecordRun::none;
  s.waits_for_cache = false;
  s.placed = st.placed_before(n);
  st.samples_held += s.samples.load();
  st.bytes.change(0, s.trajectory.capacity() * sizeof(Sample));
  s.number.store(n, std::memory_order_release);
  st.submitted.store(n + 1, std::memory_order_release);
  if (st.frontier.load(std::memory_order_relaxed) == n)
    st.frontier_offset.store(s.placed.offset);
  hold.unlock();
  st.wake(1);
  return true;
}

void ParallelPvalues::close() {
  State& st = *state_;
  const std::lock_guard<TimedMutex> hold(st.lock);
  st.closed = true;
  st.result_ready.notify_all();
}

void ParallelPvalues::abort() {
  State& st = *state_;
  {
    const std::lock_guard<TimedMutex> hold(st.lock);
    st.stopping.store(true);
    st.result_ready.notify_all();
    st.room_ready.notify_all();
  }
  {
    const std::lock_guard<std::mutex> hold(st.sleep_lock);
    ++st.sleep_epoch;
  }
  st.sleep_ready.notify_all();
}

bool ParallelPvalues::take(Result& result) {
  State& st = *state_;
  std::unique_lock<TimedMutex> hold(st.lock);
  const auto can_take = [&] {
    if (st.stopping.load()) return true;
    const std::uint64_t h = st.head.load(std::memory_order_relaxed);
    if (h == st.submitted.load(std::memory_order_relaxed)) return st.closed;
    return st.ready(h);
  };
  while (!can_take()) st.result_ready.wait_for(hold, result_poll);
  const std::uint64_t h = st.head.load(std::memory_order_relaxed);
  if (st.stopping.load() || h == st.submitted.load(std::memory_order_relaxed))
    return false;
  Slot& s = st.slot(h);
  result.name = std::move(s.name);
  st.bytes.change(s.trajectory.capacity() * sizeof(Sample), 0);
  result.trajectory = std::move(s.trajectory);
  result.pvalue = s.pvalue;
  // Each record starts where those before it stopped: the chain of
  // offsets and the words the records consumed must agree.
  TP_ASSERT(s.placed.placement == Placement::proven &&
            s.placed.offset == st.words_taken);
  st.words_taken += s.words;
  st.samples_held -= s.samples.load();
  bool plans_bounded = false;
  {
    // Every record taken was planned, and counted when it was claimed.
    const std::lock_guard<std::mutex> plans(st.plan_lock);
    TP_ASSERT(st.planned_records > 0 && st.planned_samples >= s.samples.load());
    st.planned_samples -= s.samples.load();
    --st.planned_records;
    plans_bounded = std::exchange(st.plans_bounded, false);
  }
  // A long record's plan gives its memory back now, not when the slot
  // is next used: otherwise every slot would keep the largest plan it
  // ever held. A short one keeps it for the next record of the slot.
  if (s.plan_bytes > st.limits.kept_plan_bytes) {
    s.plan_release_pending.store(true);
    if (s.users.load() == 0)
      st.release_plan(s);
    else
      st.pending_plan_releases.push_back(h);
  }
  st.head.store(h + 1, std::memory_order_release);
  // The producer waits for a window that is full; wake it once there is
  // room for a good many records, not for each.
  const std::uint64_t held = st.submitted.load() - (h + 1);
  const bool room = held <= st.slots.size() * 3 / 4 &&
                    st.samples_held <= st.limits.window_samples * 3 / 4;
  hold.unlock();
  if (room) st.room_ready.notify_one();
  // The plans that waited for the room this record made may be claimed.
  if (plans_bounded) st.wake(1);
  return true;
}

std::uint64_t ParallelPvalues::words_consumed() const {
  const std::lock_guard<TimedMutex> hold(state_->lock);
  return state_->words_taken;
}

ParallelPvalues::Counters ParallelPvalues::counters() const {
  const AtomicCounters& c = state_->count;
  const auto get = [](const std::atomic<std::uint64_t>& a) {
    return a.load(std::memory_order_relaxed);
  };
  Counters out;
  out.window_full = get(c.window_full);
  out.ring_full = get(c.ring_full);
  out.cache_waits = get(c.cache_waits);
  out.plans_bounded = get(c.plans_bounded);
  out.huge_chunks = get(c.huge_chunks);
  out.speculations = get(c.speculations);
  out.foretold = get(c.foretold);
  out.roll_backs = get(c.roll_backs);
  out.activations = get(c.activations);
  out.reruns = get(c.reruns);
  out.warm_ups = get(c.warm_ups);
  out.chunks = get(c.chunks);
  out.wasted_chunks = get(c.wasted_chunks);
  for (const auto& w : state_->pool_of_workers) {
    out.chain_simulations += w->chain_simulations.get();
    out.bulk_simulations += w->bulk_simulations.get();
    out.warm_simulations += w->warm_simulations.get();
    out.chain_ns += w->chain_ns.get();
    out.bulk_ns += w->bulk_ns.get();
    out.plan_ns += w->plan_ns.get();
    out.snapshot_ns += w->snapshot_ns.get();
    out.idle_ns += w->idle_ns.get();
  }
  out.peak_bytes = state_->bytes.peak();
  out.lock_held_ns = state_->lock.held_ns();
  out.lock_acquisitions = state_->lock.acquisitions();
  out.lock_contended = state_->lock.contended();
  return out;
}

// ---------------------------------------------------------------------------
// Workers.

// The answers choose_work() asks for, from the run's atomics. A question
// that finds work remembers where, for the claim that follows.
struct ParallelPvalues::State::Probe {
  State& st;
  Worker& w;
  std::uint64_t record = no_record;
  PlanBatch batch;  // claimed by urgent_plans() or plans()

  bool chain_chunk();
  bool urgent_snapshots();
  bool chain_rerun();
  bool urgent_plans();
  bool preferred_chunk();
  bool bulk_chunk();
  bool snapshots();
  bool plans();
  bool bulk_rerun();
};

// Whether record n has a chunk a worker could claim and run now.
bool ParallelPvalues::State::open_chunk(std::uint64_t n) {
  Slot& s = slot(n);
  const std::optional<std::uint64_t> first = s.run.next_first_word();
  return first && can_run_at(*first) &&
         !(s.huge.load(std::memory_order_relaxed) &&
           huge_busy.load(std::memory_order_relaxed));
}

bool ParallelPvalues::State::Probe::chain_chunk() {
  const std::uint64_t n = st.chain.load(std::memory_order_acquire);
  if (n == no_record || !st.open_chunk(n)) return false;
  record = n;
  return true;
}

bool ParallelPvalues::State::Probe::urgent_snapshots() {
  const std::uint64_t n = st.chain.load(std::memory_order_acquire);
  if (n == no_record) return false;
  const std::optional<std::uint64_t> first = st.slot(n).run.next_first_word();
  if (!first || st.can_run_at(*first)) return false;
  if (st.supply.can_produce()) return true;
  if (st.supply.ring_full()) AtomicCounters::add(st.count.ring_full);
  return false;
}

bool ParallelPvalues::State::Probe::chain_rerun() {
  const std::uint64_t n = st.chain.load(std::memory_order_acquire);
  if (n == no_record || !st.has_stale_chunk(n, st.stale_before())) return false;
  record = n;
  return true;
}

bool ParallelPvalues::State::Probe::urgent_plans() {
  return st.claim_plans(true, batch);
}

bool ParallelPvalues::State::Probe::preferred_chunk() {
  const std::uint64_t n = w.last;
  if (n == no_record || n < st.head.load(std::memory_order_relaxed) ||
      n == st.chain.load(std::memory_order_relaxed) || !st.open_chunk(n))
    return false;
  record = n;
  return true;
}

// The earliest bulk record no other worker is on, else the earliest with
// a chunk to claim: each worker keeps to a record of its own while there
// are enough, and its tables stay in that worker's caches.
bool ParallelPvalues::State::Probe::bulk_chunk() {
  const std::uint64_t chain = st.chain.load(std::memory_order_acquire);
  const std::uint64_t end =
      std::min(st.frontier.load(std::memory_order_acquire),
               st.submitted.load(std::memory_order_acquire));
  record = no_record;
  for (std::uint64_t n = st.head.load(std::memory_order_acquire); n < end;
       ++n) {
    if (n == chain || !st.open_chunk(n)) continue;
    if (st.slot(n).users.load(std::memory_order_relaxed) == 0) {
      record = n;
      return true;
    }
    if (record == no_record) record = n;
  }
  return record != no_record;
}

bool ParallelPvalues::State::Probe::snapshots() {
  const std::uint64_t made = st.supply.produced() * st.supply.spacing();
  if (made >= st.frontier_offset.load(std::memory_order_relaxed) +
                  st.limits.snapshots_ahead)
    return false;
  if (st.supply.can_produce()) return true;
  if (st.supply.ring_full()) AtomicCounters::add(st.count.ring_full);
  return false;
}

bool ParallelPvalues::State::Probe::plans() {
  return st.claim_plans(false, batch);
}

bool ParallelPvalues::State::Probe::bulk_rerun() {
  const std::uint64_t end =
      std::min(st.frontier.load(std::memory_order_acquire),
               st.submitted.load(std::memory_order_acquire));
  const std::int64_t before = st.stale_before();
  for (std::uint64_t n = st.head.load(std::memory_order_acquire); n < end;
       ++n) {
    if (st.has_stale_chunk(n, before)) {
      record = n;
      return true;
    }
  }
  return false;
}

void ParallelPvalues::State::work(Worker& w) {
  while (!stopping.load(std::memory_order_relaxed)) {
    Probe probe{*this, w, no_record, {}};
    Work kind = choose_work(probe);
    if (kind == Work::none) kind = sleep(w, probe);
    if (kind == Work::none) continue;
    const std::int64_t start = now_ns();
    Tally* spent = nullptr;
    switch (kind) {
      case Work::chain_chunk:
        try_chunk(w, w.chain, probe.record, false);
        spent = &w.chain_ns;
        break;
      case Work::preferred_chunk:
      case Work::bulk_chunk:
        w.nested_ns = 0;
        if (try_chunk(w, w.bulk, probe.record, true)) w.last = probe.record;
        spent = &w.bulk_ns;
        break;
      case Work::chain_rerun:
        try_rerun(w, probe.record);
        spent = &w.chain_ns;
        break;
      case Work::bulk_rerun:
        try_rerun(w, probe.record);
        spent = &w.bulk_ns;
        break;
      case Work::urgent_snapshots:
      case Work::snapshots:
        produce_snapshots(kind == Work::urgent_snapshots);
        spent = &w.snapshot_ns;
        break;
      case Work::urgent_plans:
      case Work::plans:
        build_plans(w, probe.batch, kind == Work::urgent_plans);
        spent = &w.plan_ns;
        break;
      case Work::none:
        break;
    }
    if (spent != nullptr) {
      // Chain chunks run between the blocks of a bulk one count as chain
      // work.
      const auto took = static_cast<std::uint64_t>(now_ns() - start);
      spent->add(spent == &w.bulk_ns ? took - std::min(took, w.nested_ns)
                                     : took);
    }
  }
}

Work ParallelPvalues::State::sleep(Worker& w, Probe& probe) {
  const std::int64_t start = now_ns();
  std::unique_lock<std::mutex> hold(sleep_lock);
  sleepers.fetch_add(1);
  const std::uint64_t epoch = sleep_epoch;
  hold.unlock();
  // Work published before a waker looked at `sleepers` is seen here.
  const Work found = choose_work(probe);
  const bool has_work = found != Work::none;
  // A chunk that others work on may need running again if they are
  // preempted: look again after a while rather than sleep for good.
  const std::uint64_t n = chain.load();
  const bool watch = n != no_record &&
                     slot(n).run.activation() != RecordRun::none &&
                     !slot(n).run.claimable();
  hold.lock();
  if (!has_work && !stopping.load()) {
    const auto woken = [&] { return sleep_epoch != epoch || stopping.load(); };
    if (watch)
      sleep_ready.wait_for(hold, limits.rerun_after, woken);
    else
      sleep_ready.wait(hold, woken);
  }
  sleepers.fetch_sub(1);
  w.idle_ns.add(static_cast<std::uint64_t>(now_ns() - start));
  return found;
}

void ParallelPvalues::State::wake(std::size_t n) {
  if (n == 0 || sleepers.load() == 0) return;
  {
    const std::lock_guard<std::mutex> hold(sleep_lock);
    ++sleep_epoch;
  }
  if (n >= workers) {
    sleep_ready.notify_all();
  } else {
    for (std::size_t i = 0; i < n; ++i) sleep_ready.notify_one();
  }
}

bool ParallelPvalues::State::enter(Slot& s, std::uint64_t activation) {
  s.users.fetch_add(1);
  if (s.run.activation() == activation) return true;
  leave(s);
  return false;
}

void ParallelPvalues::State::leave(Slot& s) {
  if (s.users.fetch_sub(1) == 1 &&
      (s.release_pending.load() || s.plan_release_pending.load())) {
    const Locked hold(*this);
    release_pending_caches();
  }
}

bool ParallelPvalues::State::has_stale_chunk(std::uint64_t n,
                                             std::int64_t before) {
  Slot& s = slot(n);
  const std::uint64_t id = s.run.activation();
  if (id == RecordRun::none || !enter(s, id)) return false;
  const bool stale = s.run.stale(before);
  leave(s);
  return stale;
}

bool ParallelPvalues::State::take_huge_turn(const Slot& s, bool& held) {
  held = false;
  if (!s.huge.load(std::memory_order_relaxed)) return true;
  bool expected = false;
  held = huge_busy.compare_exchange_strong(expected, true);
  return held;
}

bool ParallelPvalues::State::try_chunk(Worker& w, Context& ctx, std::uint64_t n,
                                       bool may_yield) {
  Slot& s = slot(n);
  bool turn = false;
  if (!take_huge_turn(s, turn)) return false;
  const std::optional<RecordRun::Claim> claim = s.run.claim(
      [this](std::uint64_t first_word) { return can_run_at(first_word); });
  if (!claim) {
    end_huge_turn(turn);
    return false;
  }
  run_claimed(w, ctx, n, *claim, may_yield && !turn);
  end_huge_turn(turn);
  return true;
}

bool ParallelPvalues::State::try_rerun(Worker& w, std::uint64_t n) {
  Slot& s = slot(n);
  const std::uint64_t id = s.run.activation();
  bool turn = false;
  if (id == RecordRun::none || !take_huge_turn(s, turn)) return false;
  if (!enter(s, id)) {
    end_huge_turn(turn);
    return false;
  }
  const std::optional<RecordRun::Claim> claim = s.run.reclaim(stale_before());
  leave(s);
  if (claim) {
    AtomicCounters::add(count.reruns);
    run_claimed(w, w.chain, n, *claim, false);
  }
  end_huge_turn(turn);
  return claim.has_value();
}

void ParallelPvalues::State::run_claimed(Worker& w, Context& ctx,
                                         std::uint64_t n,
                                         const RecordRun::Claim& claim,
                                         bool may_yield) {
  Slot& s = slot(n);
  if (!enter(s, claim.activation)) {
    AtomicCounters::add(count.wasted_chunks);
    return;
  }
  s.run.claimed_at(claim.chunk, now_ns());
  if (s.huge.load(std::memory_order_relaxed))
    AtomicCounters::add(count.huge_chunks);
  AtomicCounters::add(count.chunks);
  std::optional<RecordRun::Progress> progress;
  if (simulate(w, ctx, s, claim, may_yield) &&
      s.run.publish(claim.activation, claim.chunk, ctx.bits.data())) {
    progress = s.run.scan();
  } else {
    AtomicCounters::add(count.wasted_chunks);
  }
  if (progress && !progress->finished && n == first_unfinished.load())
    release_scanned(s, *progress);
  leave(s);
  if (!progress) return;
  if (progress->became_finished || progress->became_full) {
    const Locked hold(*this);
    on_progress(n, *progress);
  }
  // The scan let more chunks be claimed: this worker takes one itself.
  if (progress->newly_claimable > 1) wake(progress->newly_claimable - 1);
}

// Runs one chunk into ctx.bits. Returns false when the chunk turned out
// not to count (its activation ended, or its words are no longer kept).
bool ParallelPvalues::State::simulate(Worker& w, Context& ctx, Slot& s,
                                      const RecordRun::Claim& claim,
                                      bool may_yield) {
  const RecordPlan& plan = s.plan;
  const ChunkLayout& layout = s.run.layout();
  TermCache* cache = s.cache.load(std::memory_order_acquire);
  TP_ASSERT(cache != nullptr);
  const std::size_t start = layout.start(claim.chunk);
  const std::size_t size = layout.size(claim.chunk);
  const std::uint64_t per_simulation = plan.words_per_simulation;
  const std::uint64_t offset = claim.offset + start * per_simulation;
  if (!ctx.cursor.reaches(offset, supply.spacing())) {
    Engine engine;
    // Words gone means the chunk is not needed, even while its activation
    // lasts: a record placed on a guess that the scan of a record before
    // it has already passed is rolled back, but maybe not yet.
    if (!supply.engine_at(w.index, offset, engine)) return false;
    ctx.cursor.start(engine, offset);
  }
  const std::int64_t hits_before =
      s.run.hits_before(claim.activation, claim.chunk);
  ctx.block.prepare(plan);
  // Bounds pay for records that run long: as the scan and the warm-up
  // show so far.
  const Evidence scanned = s.run.scanned();
  ctx.block.few_hits = few_hits_so_far(scanned.simulations + s.warm.simulations,
                                       scanned.hits + s.warm.hits);
  ctx.statistics.resize(plan.block);
  ctx.bits.assign(layout.words(claim.chunk), 0);
  const std::size_t n = block_words(plan);
  const std::size_t blocks = (size + plan.block - 1) / plan.block;
  std::int64_t hits = hits_before;
  for (std::size_t b = 0; b < blocks; ++b) {
    // The chunk ends at the stopping hit when it knows the hits before it,
    // and at once when its record no longer needs it.
    if (hits_before >= 0 && hits > max_hits) break;
    if (b > 0) {
      if (s.run.activation() != claim.activation) return false;
      if (may_yield) help_chain(w);
    }
    const std::uint32_t* words =
        ctx.cursor.at(offset + b * plan.block * per_simulation, n);
    score_block(plan, *cache, ctx.block, words, ctx.statistics.data());
    (&ctx == &w.chain ? w.chain_simulations : w.bulk_simulations)
        .add(plan.block);
    for (std::size_t q = 0; q < plan.block; ++q) {
      const std::size_t sim = b * plan.block + q;
      if (sim < size && is_hit(ctx.statistics[q], plan.observed_statistic)) {
        ctx.bits[sim / 64] |= std::uint64_t{1} << (sim % 64);
        ++hits;
      }
    }
  }
  count_scratch(ctx);
  return true;
}

// Between two blocks of a bulk chunk: a chunk of the chain record first,
// if no worker is on it. Those that are take its further chunks as they
// finish theirs; more would each first have to take in its tables.
void ParallelPvalues::State::help_chain(Worker& w) {
  const std::uint64_t n = chain.load(std::memory_order_acquire);
  if (n == no_record || slot(n).users.load(std::memory_order_relaxed) != 0 ||
      !open_chunk(n))
    return;
  const std::int64_t start = now_ns();
  try_chunk(w, w.chain, n, false);
  const auto took = static_cast<std::uint64_t>(now_ns() - start);
  w.chain_ns.add(took);
  w.nested_ns += took;
}

bool ParallelPvalues::State::produce_snapshots(bool urgent) {
  const std::optional<std::size_t> lane = supply.claim_lane();
  if (!lane) return false;
  supply.produce(*lane);
  supply.publish(*lane);
  // The chain's chunks that waited for these words can be claimed now.
  if (urgent) wake(1);
  return true;
}

// Claims the next records to plan, if the chain is near them (urgent) or
// they lie within plans_ahead() of it, and their plans fit: the plans of
// records not taken yet hold at most plan_samples samples, or belong to
// fewer than plan_records_min records (so that a record longer than the
// bound is still planned, and the next one with it).
bool ParallelPvalues::State::claim_plans(bool urgent, PlanBatch& batch) {
  // Several records a claim when the chain waits for them: one plan is
  // often less work than waking a thread for it. Plans made ahead come
  // with a warm-up each, longer work, so fewer at a time.
  const std::size_t batch_records = urgent ? 16 : 4;
  constexpr std::size_t batch_samples = 4096;
  const std::uint64_t near = frontier.load(std::memory_order_relaxed) +
                             (urgent ? workers + 1 : plans_ahead());
  const std::uint64_t last = submitted.load(std::memory_order_acquire);
  std::uint64_t first = plan_next.load(std::memory_order_relaxed);
  if (first >= last || first >= near) return false;
  const std::lock_guard<std::mutex> hold(plan_lock);
  first = plan_next.load(std::memory_order_relaxed);
  if (first >= last || first >= near) return false;
  std::uint64_t end = first;
  std::size_t samples = 0;
  while (end < last && end - first < batch_records) {
    const std::size_t m = slot(end).samples.load(std::memory_order_relaxed);
    if (end > first && samples + m > batch_samples) break;
    const bool fits = planned_samples + samples + m <= limits.plan_samples ||
                      planned_records + (end - first) < limits.plan_records_min;
    if (!fits) break;
    samples += m;
    ++end;
  }
  if (end == first) {
    // take() wakes a worker when it makes room.
    plans_bounded = true;
    AtomicCounters::add(count.plans_bounded);
    return false;
  }
  planned_samples += samples;
  planned_records += end - first;
  plan_next.store(end, std::memory_order_relaxed);
  batch = {first, end};
  return true;
}

void ParallelPvalues::State::build_plans(Worker& w, const PlanBatch& batch,
                                         bool urgent) {
  const std::uint64_t first = batch.first;
  const std::uint64_t end = batch.end;
  for (std::uint64_t n = first; n < end; ++n) {
    Slot& s = slot(n);
    s.plan.build(s.trajectory);
    {
      const std::size_t now = s.plan.bytes();
      bytes.change(std::exchange(s.plan_bytes, now), now);
    }
    const bool simulated = s.plan.outcome == Outcome::simulated;
    const bool huge =
        simulated && block_words(s.plan) > limits.huge_block_words;
    s.warm = {};
    if (simulated) {
      // Until its plan is published the record cannot be activated: its
      // slot and its cache are this worker's alone.
      if (!urgent && !huge && limits.warm_simulations > 0) {
        TermCache* cache = nullptr;
        {
          const std::lock_guard<TimedMutex> hold(lock);
          if (pool.available() >= 2) cache = pool.take(s.plan);
        }
        if (cache != nullptr) {
          s.cache.store(cache, std::memory_order_release);
          s.warm = warm_up(w, s, *cache);
        }
      }
      s.layout = ChunkLayout::make(s.plan.block, s.plan.words_per_simulation,
                                   max_simulations, max_hits, limits, s.warm);
      s.run.prepare(s.layout, s.plan.words_per_simulation, max_hits,
                    limits.speculation_evidence);
    }
    s.huge.store(huge, std::memory_order_relaxed);
    s.planned.store(true, std::memory_order_release);
    const Locked hold(*this);
    on_planned(n);
  }
}

// Simulations of a record whose offset is not known yet, at words at hand,
// right after its plan was built on this worker: its tables are still in
// this worker's caches, so its term cache fills at the lowest cost, and
// the hits foretell how far the record will run. The results are thrown
// away.
Evidence ParallelPvalues::State::warm_up(Worker& w, Slot& s, TermCache& cache) {
  Evidence seen;
  Engine engine;
  const std::uint64_t offset = supply.low_mark();
  if (!supply.engine_at(w.index, offset, engine)) return seen;
  AtomicCounters::add(count.warm_ups);
  const RecordPlan& plan = s.plan;
  Context& ctx = w.bulk;
  ctx.cursor.start(engine, offset);
  ctx.block.prepare(plan);
  ctx.block.few_hits = false;
  ctx.statistics.resize(plan.block);
  const std::size_t words = block_words(plan);
  // Enough hits tell how far the record will run (ChunkLayout::make);
  // more simulations would only warm the cache further.
  while (static_cast<std::size_t>(seen.simulations) < limits.warm_simulations &&
         seen.hits < telling_hits &&
         !stopping.load(std::memory_order_relaxed)) {
    score_block(
        plan, cache, ctx.block,
        ctx.cursor.at(offset + static_cast<std::uint64_t>(seen.simulations) *
                                   plan.words_per_simulation,
                      words),
        ctx.statistics.data());
    for (std::size_t q = 0; q < plan.block; ++q)
      if (is_hit(ctx.statistics[q], plan.observed_statistic)) ++seen.hits;
    seen.simulations += static_cast<std::int64_t>(plan.block);
    w.warm_simulations.add(plan.block);
  }
  count_scratch(ctx);
  // The record's bounds, if it will probably run long, built here rather
  // than by its first chunks.
  if (few_hits_so_far(seen.simulations, seen.hits)) cache.gate(true);
  return seen;
}

// ---------------------------------------------------------------------------
// Under the lock: the chain of offsets, activations, term caches.

Placed ParallelPvalues::State::placed_before(std::uint64_t n) {
  if (n == head.load(std::memory_order_relaxed))
    return {Placement::proven, words_taken};
  const Slot& previous = slot(n - 1);
  return place_next(previous.placed, previous.progress);
}

void ParallelPvalues::State::on_planned(std::uint64_t n) {
  Slot& s = slot(n);
  const RecordPlan& plan = s.plan;
  std::int64_t simulations = 0;
  switch (plan.outcome) {
    case Outcome::constant:
      s.pvalue = constant_outcome_pvalue(plan.constant_hit, max_simulations,
                                         max_hits, simulations);
      s.words = 0;
      s.progress = {RecordProgress::Kind::fixed, 0};
      break;
    case Outcome::all_hits:
      s.pvalue =
          constant_outcome_pvalue(true, max_simulations, max_hits, simulations);
      s.words =
          static_cast<std::uint64_t>(simulations) * plan.words_per_simulation;
      s.progress = {RecordProgress::Kind::fixed, s.words};
      break;
    case Outcome::simulated:
      s.progress = {RecordProgress::Kind::running, 0};
      break;
  }
  if (s.placed.placement != Placement::unknown) walk(n);
  start_waiting_for_cache();
  offer_result();
}

void ParallelPvalues::State::on_progress(std::uint64_t n,
                                         const RecordRun::Progress& p) {
  Slot& s = slot(n);
  if (s.number.load() != n || !s.has_offset || s.activation != p.activation)
    return;
  using Kind = RecordProgress::Kind;
  if (p.finished) {
    if (s.progress.kind == Kind::finished) return;
    if (s.progress.kind == Kind::bulk && p.simulations < max_simulations)
      AtomicCounters::add(count.roll_backs);
    finish(s, p.simulations, p.hits);
  } else if (p.runs_in_full && s.progress.kind == Kind::running) {
    AtomicCounters::add(count.speculations);
    s.progress = {Kind::bulk, static_cast<std::uint64_t>(max_simulations) *
                                  s.plan.words_per_simulation};
  } else {
    return;
  }
  walk(n);
  start_waiting_for_cache();
  offer_result();
}

void ParallelPvalues::State::finish(Slot& s, std::int64_t simulations,
                                    std::int32_t hits) {
  s.words =
      static_cast<std::uint64_t>(simulations) * s.plan.words_per_simulation;
  s.pvalue =
      static_cast<double>(hits + 1) / static_cast<double>(simulations + 1);
  s.progress = {RecordProgress::Kind::finished, s.words};
  s.run.cancel();
  release_cache(s);
}

// Places records n, n + 1, ... after record n's progress changed, until a
// record's place comes out as it was: the places after it follow from it
// and its progress, which did not change.
void ParallelPvalues::State::walk(std::uint64_t n) {
  using Kind = RecordProgress::Kind;
  const std::uint64_t end = submitted.load(std::memory_order_relaxed);
  Placed at = slot(n).placed;
  std::uint64_t i = n;
  bool frontier_found = false;
  for (; i < end; ++i) {
    Slot& s = slot(i);
    if (i > n) {
      if (s.placed == at) break;
      s.placed = at;
    }
    if (s.progress.kind != Kind::waiting && s.progress.kind != Kind::fixed) {
      switch (activation_for(s.has_offset, s.active_offset, at)) {
        case Activation::keep:
          break;
        case Activation::start:
          activate(s, at.offset);
          break;
        case Activation::cancel:
          deactivate(s);
          break;
      }
    }
    const Placed next = place_next(at, s.progress);
    if (at.placement != Placement::unknown &&
        next.placement == Placement::unknown) {
      frontier.store(i);
      frontier_offset.store(at.offset);
      frontier_found = true;
    }
    at = next;
  }
  if (i == end && at.placement != Placement::unknown) {
    frontier.store(end);
    frontier_offset.store(at.offset);
    frontier_found = true;
  }
  if (frontier_found) publish_chain();
  update_low_mark();
}

void ParallelPvalues::State::activate(Slot& s, std::uint64_t offset) {
  TP_ASSERT(offset >= supply.low_mark());
  if (s.has_offset) s.run.cancel();
  s.has_offset = true;
  s.active_offset = offset;
  s.progress = {RecordProgress::Kind::running, 0};
  s.activation = next_activation++;
  // A cache on its way back to the pool stays: its entries do not depend
  // on the offset.
  if (s.release_pending.load()) {
    s.release_pending.store(false);
    std::erase(pending_releases, s.number.load());
  }
  if (s.cache.load() == nullptr) {
    TermCache* cache = pool.take(s.plan);
    if (cache == nullptr) {
      // Bulk records hold the caches; each gives its own back when done,
      // and that never waits on the chain.
      s.waits_for_cache = true;
      AtomicCounters::add(count.cache_waits);
      return;
    }
    s.cache.store(cache, std::memory_order_release);
  }
  s.waits_for_cache = false;
  AtomicCounters::add(count.activations);
  // A warm-up's simulations, made at other words, may already show that
  // the record will run all its simulations: then it never holds up the
  // chain.
  if (s.run.activate(s.activation, offset, s.warm)) {
    AtomicCounters::add(count.speculations);
    AtomicCounters::add(count.foretold);
    s.progress = {RecordProgress::Kind::bulk,
                  static_cast<std::uint64_t>(max_simulations) *
                      s.plan.words_per_simulation};
  }
  // A record without simulations to make is finished at once.
  if (s.layout.count == 0) finish(s, 0, 0);
}

void ParallelPvalues::State::deactivate(Slot& s) {
  s.run.cancel();
  s.has_offset = false;
  s.waits_for_cache = false;
  s.progress = {RecordProgress::Kind::running, 0};
  release_cache(s);
}

void ParallelPvalues::State::release_cache(Slot& s) {
  if (s.cache.load() == nullptr) return;
  // Seen by the last user to leave, if any is still inside.
  s.release_pending.store(true);
  if (s.users.load() == 0) {
    pool.give_back(s.cache.load());
    s.cache.store(nullptr);
    s.release_pending.store(false);
  } else if (std::find(pending_releases.begin(), pending_releases.end(),
                       s.number.load()) == pending_releases.end()) {
    pending_releases.push_back(s.number.load());
  }
}

void ParallelPvalues::State::release_plan(Slot& s) {
  TP_ASSERT(s.users.load() == 0 && s.plan_release_pending.load());
  bytes.change(std::exchange(s.plan_bytes, 0), 0);
  RecordPlan none;
  std::swap(s.plan, none);
  s.plan_release_pending.store(false);
}

void ParallelPvalues::State::release_pending_caches() {
  for (std::size_t i = 0; i < pending_plan_releases.size();) {
    Slot& s = slot(pending_plan_releases[i]);
    if (s.users.load() == 0) {
      release_plan(s);
      pending_plan_releases[i] = pending_plan_releases.back();
      pending_plan_releases.pop_back();
    } else {
      ++i;
    }
  }
  for (std::size_t i = 0; i < pending_releases.size();) {
    Slot& s = slot(pending_releases[i]);
    if (s.users.load() == 0 && s.release_pending.load()) {
      pending_releases[i] = pending_releases.back();
      pending_releases.pop_back();
      if (s.cache.load() != nullptr) {
        pool.give_back(s.cache.load());
        s.cache.store(nullptr);
      }
      s.release_pending.store(false);
    } else {
      ++i;
    }
  }
  start_waiting_for_cache();
}

void ParallelPvalues::State::start_waiting_for_cache() {
  const std::uint64_t n = frontier.load();
  if (n >= submitted.load()) return;
  Slot& s = slot(n);
  if (!s.waits_for_cache || pool.available() == 0) return;
  s.has_offset = false;
  activate(s, s.placed.offset);
  publish_chain();
}

void ParallelPvalues::State::publish_chain() {
  const std::uint64_t n = frontier.load();
  std::uint64_t chain_now = no_record;
  if (n < submitted.load()) {
    const Slot& s = slot(n);
    if (s.has_offset && !s.waits_for_cache &&
        s.progress.kind == RecordProgress::Kind::running)
      chain_now = n;
  }
  if (chain.exchange(chain_now) != chain_now && chain_now != no_record)
    wake_later(slot(chain_now).run.open_chunks());
}

// No reader will ask for words below the first chunk the first unfinished
// record has not scanned: every record after it starts further on, and a
// record started again after a roll-back starts where one before it
// stops, which is not before that either.
void ParallelPvalues::State::update_low_mark() {
  using Kind = RecordProgress::Kind;
  const std::uint64_t end = submitted.load(std::memory_order_relaxed);
  std::uint64_t first = std::max(first_unfinished.load(), head.load());
  while (first < end && (slot(first).progress.kind == Kind::finished ||
                         slot(first).progress.kind == Kind::fixed))
    ++first;
  first_unfinished.store(first);
  std::uint64_t low = 0;
  if (first < end) {
    const Slot& s = slot(first);
    TP_ASSERT(s.placed.placement == Placement::proven);
    low = s.placed.offset;
    if (s.has_offset && s.activation != RecordRun::none) {
      TP_ASSERT(s.active_offset == s.placed.offset);
      if (s.run.activation() == s.activation) {
        TP_ASSERT(s.run.offset() == s.placed.offset);
        low = s.run.scanned_end();
      }
    }
  } else {
    const Placed next = placed_before(end);
    if (next.placement == Placement::unknown) return;
    low = next.offset;
  }
  const std::uint64_t before = supply.low_mark();
  supply.release_below(low);
  // Snapshots the ring had no room for may be made now.
  if (supply.low_mark() > before && supply.can_produce()) wake_later(1);
}

// As the first unfinished record's scan goes on, the words before its
// first chunk not scanned are no longer needed (see update_low_mark):
// snapshots that waited for room can be made now, without waiting for the
// record's end. Its offset is proven: every record before it is finished.
void ParallelPvalues::State::release_scanned(Slot& s,
                                             const RecordRun::Progress& p) {
  if (s.run.activation() != p.activation) return;
  const std::uint64_t before = supply.low_mark();
  supply.release_below(s.run.scanned_end());
  if (supply.low_mark() > before && supply.can_produce()) wake(1);
}

bool ParallelPvalues::State::ready(std::uint64_t n) {
  if (n >= submitted.load(std::memory_order_relaxed)) return false;
  const Slot& s = slot(n);
  return (s.progress.kind == RecordProgress::Kind::finished ||
          s.progress.kind == RecordProgress::Kind::fixed) &&
         s.placed.placement == Placement::proven;
}

// Wakes the consumer once a run of records is ready to be taken; it also
// looks by itself every result_poll, so that a record is never held back
// longer, while a run of quick records costs one wake, not one each.
// Sooner when the producer waits for the room that taking makes.
void ParallelPvalues::State::offer_result() {
  const std::uint64_t h = head.load(std::memory_order_relaxed);
  if (ready(h) && (submit_waiting || closed || ready(h + ready_run - 1)))
    notify_consumer = true;
}

}  // namespace tp
