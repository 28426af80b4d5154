#include "records/record_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "random/record_stream.h"
#include "stats/record_pvalue.h"
#include "sync/run_lock.h"
#include "table/trajectory_table.h"

namespace tp {

ArsStream record_key(std::uint32_t seed, std::string_view name,
                     const Trajectory& trajectory, std::string& text) {
  text.assign(name);
  append_samples(text, trajectory);
  return record_stream(seed, text);
}

namespace {

struct Slot {
  std::string name;
  Trajectory trajectory;
  std::string samples;
  double pvalue = 0.0;
  std::size_t bytes = 0;  // counted against window.bytes
  // The trajectory's size, for claims that may look at a slot while it is
  // being filled again.
  std::atomic<std::size_t> samples_count{0};
  std::atomic<bool> done{false};
};

std::size_t slot_bytes(std::string_view name, std::span<const Sample> t) {
  // The trajectory, and about as much again for the line's text.
  return sizeof(Slot) + name.size() + 2 * t.size() * sizeof(Sample);
}

// Gives a buffer's room back when it is larger than a slot keeps.
template <class Buffer>
void trim(Buffer& b, std::size_t kept_bytes) {
  if (b.capacity() * sizeof(typename Buffer::value_type) > kept_bytes)
    Buffer().swap(b);
}

// One range's place in a share's ring: which range's hits it holds, and
// those hits. `state` is 2 r + 1 while range r is being written there,
// 2 r + 2 once its hits are, so that a slow writer of an older range never
// overwrites a newer one, nor a newer writer one being written.
struct RangeSlot {
  std::atomic<std::size_t> state{0};
  RangeHits hits;
};

// One record's remaining simulations, cut into ranges (see the header).
struct Share {
  const RecordPlan* plan = nullptr;
  TermCache* cache = nullptr;
  ArsStream stream;
  std::int64_t start = 0;  // the first simulation of range 0
  std::int32_t max_simulations = 0;
  std::size_t ranges = 0;
  std::atomic<std::size_t> next{0};   // the next range to claim
  std::atomic<std::size_t> limit{0};  // ranges below it may be claimed
  std::atomic<bool> few_hits{false};
  std::atomic<bool> open_for_claims{true};  // false once the owner is done
  std::atomic<std::uint64_t> published{0};  // ranges whose hits were kept
  // Range r is kept in ring[r % ring_size]. The limit is never more than
  // ring_size - 1 past the range the owner reads, so the ranges that may
  // be claimed have places of their own; a record of 10^9 simulations
  // needs no more memory than one of 10^4.
  std::size_t ring_size = 0;
  std::unique_ptr<RangeSlot[]> ring;
  unsigned members = 0;  // under the run's lock
  bool open = true;      // under the run's lock: members may join

  std::int64_t first(std::size_t r) const noexcept {
    return start + static_cast<std::int64_t>(r * range_simulations);
  }
  std::size_t count(std::size_t r) const noexcept {
    return static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(range_simulations),
                               max_simulations - first(r)));
  }

  // A range below the limit not claimed yet, or `ranges` if none.
  std::size_t claim() noexcept {
    std::size_t r = next.load(std::memory_order_relaxed);
    while (r < limit.load(std::memory_order_acquire)) {
      if (next.compare_exchange_weak(r, r + 1, std::memory_order_relaxed))
        return r;
    }
    return ranges;
  }

  // Keeps range r's hits in its place, unless the place is being written
  // or holds a newer range: then the owner scores r itself when it comes
  // to it. True when kept.
  bool publish(std::size_t r, const RangeHits& hits) noexcept {
    RangeSlot& place = ring[r % ring_size];
    std::size_t state = place.state.load(std::memory_order_relaxed);
    do {
      if (state % 2 == 1 || state > 2 * r) return false;
    } while (!place.state.compare_exchange_weak(state, 2 * r + 1,
                                                std::memory_order_acquire,
                                                std::memory_order_relaxed));
    place.hits = hits;
    place.state.store(2 * r + 2, std::memory_order_release);
    published.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  // Range r's hits if they are kept, else null.
  const RangeHits* kept(std::size_t r) const noexcept {
    const RangeSlot& place = ring[r % ring_size];
    return place.state.load(std::memory_order_acquire) == 2 * r + 2
               ? &place.hits
               : nullptr;
  }
};

// A worker's own memory.
struct Worker {
  explicit Worker(std::size_t cache_bytes) : context(cache_bytes) {}
  SimulationContext context;
  RecordWords words;
  std::string text;  // the record's key text
};

}  // namespace

struct RecordRun::State {
  State(std::uint32_t s, unsigned w, std::int32_t sims, std::int32_t hits,
        Writer write, const RecordRunLimits& l)
      : writer(std::move(write)),
        seed(s),
        max_workers(std::max(1u, w)),
        max_simulations(sims),
        max_hits(hits),
        limits(l),
        cache_bytes(std::min<std::size_t>(l.term_cache_bytes / max_workers,
                                          std::size_t{8} << 20)),
        capacity(std::max<std::size_t>(1, l.window.records)),
        ring(std::make_unique<Slot[]>(capacity)),
        lock(l.lock_spins) {}

  const Writer writer;
  const std::uint32_t seed;
  const unsigned max_workers;
  const std::int32_t max_simulations;
  const std::int32_t max_hits;
  const RecordRunLimits limits;
  const std::size_t cache_bytes;
  const std::size_t capacity;
  // Record n is in slot n % capacity from its submission until the
  // record is written: filled by the producer before `submitted` passes
  // it, by its worker after its claim, emptied by the writer once `done`.
  const std::unique_ptr<Slot[]> ring;

  Slot& slot(std::uint64_t n) const noexcept {
    return ring[static_cast<std::size_t>(n % capacity)];
  }

  std::atomic<std::uint64_t> submitted{0};  // records published
  std::atomic<std::uint64_t> claimed{0};    // records claimed
  std::atomic<std::uint64_t> first{0};      // the next record to take
  std::atomic<std::size_t> window_bytes{0};
  std::atomic<std::size_t> plan_samples{0};  // of the records claimed
  std::atomic<unsigned> running{0};          // records claimed, not done
  std::atomic<bool> closed{false};
  std::atomic<bool> stop{false};
  // Who sleeps: each side that wakes another checks these after its own
  // change, and the sleeper sets its flag before it checks again, both
  // in sequentially consistent order, so that no wake is lost.
  std::atomic<unsigned> idle{0};
  std::atomic<bool> writing{false};  // a worker has the writer's place
  std::atomic<bool> finisher_waiting{false};
  std::atomic<bool> producer_waiting{false};
  std::atomic<unsigned> started{0};
  std::atomic<std::uint64_t> plan_waits{0};

  // The waits, the shares, the threads, the counters; its signals:
  RunLock lock;
  static constexpr std::size_t work = 0;     // idle workers: records, shares
  static constexpr std::size_t room = 1;     // the producer
  static constexpr std::size_t written = 2;  // finish(): the last line
  static constexpr std::size_t left = 3;     // owners: their members left
  static constexpr unsigned every_signal =
      RunLock::bit(work) | RunLock::bit(room) | RunLock::bit(written) |
      RunLock::bit(left);
  std::vector<Share*> shares;  // open shares
  std::vector<std::thread> threads;
  RecordRunCounters counters;

  void run_worker();
  bool claim(std::uint64_t& number, std::size_t& samples);
  bool claimable() const;
  Share* joinable() const;
  void finish(std::uint64_t number, std::size_t samples);
  void write_done();
  bool all_written() const;
  double simulate(Worker& w, Slot& slot);
  void run_shared(Worker& w, const ArsStream& stream,
                  SimulationProgress& progress);
  void help(Worker& w, Share& share);
  void start_workers(unsigned wanted);
};

// The next record, if any is published and the plans' bound allows it:
// its samples are reserved first, so that the bound holds exactly.
bool RecordRun::State::claim(std::uint64_t& number, std::size_t& samples) {
  std::uint64_t n = claimed.load(std::memory_order_acquire);
  for (;;) {
    if (n >= submitted.load(std::memory_order_acquire)) return false;
    samples = slot(n).samples_count.load(std::memory_order_relaxed);
    std::size_t held = plan_samples.load(std::memory_order_relaxed);
    do {
      if (held > 0 && held + samples > limits.plan_samples) {
        plan_waits.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
    } while (!plan_samples.compare_exchange_weak(held, held + samples));
    if (claimed.compare_exchange_strong(n, n + 1)) {
      running.fetch_add(1);
      number = n;
      return true;
    }
    plan_samples.fetch_sub(samples);
  }
}

bool RecordRun::State::claimable() const {
  const std::uint64_t n = claimed.load();
  if (n >= submitted.load()) return false;
  const std::size_t held = plan_samples.load();
  return held == 0 ||
         held + slot(n).samples_count.load(std::memory_order_relaxed) <=
             limits.plan_samples;
}

// Under the lock.
Share* RecordRun::State::joinable() const {
  for (Share* s : shares)
    if (s->open && s->next.load(std::memory_order_relaxed) <
                       s->limit.load(std::memory_order_relaxed))
      return s;
  return nullptr;
}

void RecordRun::State::finish(std::uint64_t number, std::size_t samples) {
  plan_samples.fetch_sub(samples);
  const unsigned now_running = running.fetch_sub(1) - 1;
  slot(number).done.store(true);
  if (number == first.load()) write_done();
  // Workers asleep: a claim the plans' bound put off may go ahead now, and
  // at the end they must see that nothing is left.
  if (idle.load() > 0 &&
      (claimable() || (closed.load() && now_running == 0 &&
                       claimed.load() == submitted.load()))) {
    std::lock_guard<RunLock> hold(lock);
    lock.wake_all_after(RunLock::bit(work));
  }
}

bool RecordRun::State::all_written() const {
  return closed.load() && first.load() == submitted.load();
}

// The writer's place: every done record from the front on (see the
// header for why the front is looked at again after the place is let go).
void RecordRun::State::write_done() {
  for (;;) {
    if (writing.exchange(true)) return;
    for (;;) {
      const std::uint64_t f = first.load();
      Slot& front = slot(f);
      if (stop.load() || f >= submitted.load() || !front.done.load()) break;
      const Line line{front.name, front.trajectory, front.samples,
                      front.pvalue};
      const bool written_out = writer(line);
      // Only now is the record written: finish() returns once the last
      // one is, and whatever the writer did happens before it returns.
      trim(front.name, limits.kept_slot_bytes);
      trim(front.trajectory, limits.kept_slot_bytes);
      trim(front.samples, limits.kept_slot_bytes);
      front.done.store(false, std::memory_order_relaxed);
      window_bytes.fetch_sub(front.bytes);
      first.store(f + 1);
      if (producer_waiting.load()) {
        std::lock_guard<RunLock> hold(lock);
        lock.wake_one_after(RunLock::bit(room));
      }
      if (!written_out) {
        stop.store(true);
        std::lock_guard<RunLock> hold(lock);
        lock.wake_all_after(every_signal);
      }
    }
    writing.store(false);
    const std::uint64_t f = first.load();
    if (stop.load() || f >= submitted.load() || !slot(f).done.load()) break;
  }
  if (finisher_waiting.load() && all_written()) {
    std::lock_guard<RunLock> hold(lock);
    lock.wake_all_after(RunLock::bit(written));
  }
}

// Under the lock. Thread creation is rare (at most max_workers times a run).
void RecordRun::State::start_workers(unsigned wanted) {
  while (wanted-- > 0 && !stop.load() &&
         started.load(std::memory_order_relaxed) < max_workers) {
    threads.emplace_back([this] { run_worker(); });
    ++counters.workers_started;
    started.fetch_add(1);
  }
}

void RecordRun::State::run_worker() {
  Worker w(cache_bytes);
  for (;;) {
    if (stop.load(std::memory_order_relaxed)) return;
    std::uint64_t number = 0;
    std::size_t samples = 0;
    if (claim(number, samples)) {
      Slot& s = slot(number);
      s.pvalue = simulate(w, s);
      finish(number, samples);
      continue;
    }
    std::unique_lock<RunLock> hold(lock);
    if (Share* share = joinable()) {
      ++share->members;
      hold.unlock();
      help(w, *share);
      hold.lock();
      if (--share->members == 0) lock.wake_all_after(RunLock::bit(left));
      continue;
    }
    idle.fetch_add(1);
    for (;;) {
      if (stop.load() || claimable() || joinable() != nullptr) break;
      if (closed.load() && running.load() == 0 &&
          claimed.load() == submitted.load()) {
        idle.fetch_sub(1);
        return;
      }
      lock.wait(work);
    }
    idle.fetch_sub(1);
  }
}

double RecordRun::State::simulate(Worker& w, Slot& slot) {
  const ArsStream stream = record_key(seed, slot.name, slot.trajectory, w.text);
  slot.samples.assign(w.text, slot.name.size());
  trim(w.text, limits.kept_plan_bytes);
  SimulationContext& c = w.context;
  double pvalue = 0.0;
  if (!c.prepare(slot.trajectory, GatePolicy::automatic)) {
    std::uint64_t unused = 0;
    pvalue = unsimulated_pvalue(c.plan, max_simulations, max_hits, unused);
  } else {
    w.words.start(stream);
    SimulationProgress progress;
    const std::size_t samples = c.plan.observed.size();
    const bool finished = run_simulations(
        c.plan, c.cache, c.scratch, c.statistics.data(), w.words, progress,
        max_simulations, max_hits, [&](const SimulationProgress& p) {
          if (stop.load(std::memory_order_relaxed)) return true;
          if (p.simulations == 0) return false;
          // A long record, or one with much work left: a short record at a
          // large limit that hits rarely runs for seconds.
          if (samples < limits.share_samples &&
              static_cast<double>(samples) *
                      static_cast<double>(max_simulations - p.simulations) <
                  static_cast<double>(limits.share_work))
            return false;
          if (limits.always_share) return true;
          // Not for a record whose hits foretell its stop within a few
          // ranges: the members' start (their scratch, the cache's
          // entries) would cost more than they bring.
          if (p.hits > 0 &&
              (std::int64_t{max_hits} + 1) * p.simulations / p.hits -
                      p.simulations <
                  4 * static_cast<std::int64_t>(range_simulations))
            return false;
          // Worth it once a worker could join: one is idle, or none is
          // left to start and no record waits for one.
          if (idle.load(std::memory_order_relaxed) > 0) return true;
          return claimed.load(std::memory_order_relaxed) ==
                     submitted.load(std::memory_order_relaxed) &&
                 started.load(std::memory_order_relaxed) < max_workers;
        });
    if (!finished && !stop.load(std::memory_order_relaxed))
      run_shared(w, stream, progress);
    pvalue = monte_carlo_pvalue(progress.hits, progress.simulations);
  }
  if (c.plan.bytes() > limits.kept_plan_bytes) c.plan = RecordPlan();
  return pvalue;
}

// The owner's side of a share.
void RecordRun::State::run_shared(Worker& w, const ArsStream& stream,
                                  SimulationProgress& progress) {
  SimulationContext& c = w.context;
  Share share;
  share.plan = &c.plan;
  share.cache = &c.cache;
  share.stream = stream;
  share.start = progress.simulations;
  share.max_simulations = max_simulations;
  share.ranges = static_cast<std::size_t>(
      (max_simulations - progress.simulations +
       static_cast<std::int64_t>(range_simulations) - 1) /
      static_cast<std::int64_t>(range_simulations));
  // The limit runs at most ahead_ranges ranges ahead (move_limit).
  const std::size_t ahead_ranges = 8 * std::size_t{max_workers};
  share.ring_size = std::min<std::size_t>(share.ranges, ahead_ranges + 1);
  share.ring = std::make_unique<RangeSlot[]>(share.ring_size);
  share.few_hits.store(few_hits_so_far(progress.simulations, progress.hits),
                       std::memory_order_relaxed);
  // Claims a little past the stop the hits foretell: what the members
  // score past it is thrown away.
  // (The chain's forecast of the same: parallel/forecast.h.)
  const auto move_limit = [&](std::size_t read) {
    std::size_t ahead = ahead_ranges;
    if (progress.hits > 0) {
      const std::int64_t needed = max_hits + 1 - progress.hits;
      const std::int64_t foretold =
          needed * progress.simulations / progress.hits * 3 / 2;
      ahead = std::min<std::size_t>(
          ahead, 1 + static_cast<std::size_t>(foretold) / range_simulations);
    }
    share.limit.store(std::min(share.ranges, read + ahead),
                      std::memory_order_release);
  };
  move_limit(0);
  {
    std::lock_guard<RunLock> hold(lock);
    ++counters.shares;
    shares.push_back(&share);
    // Every worker may join, those not started yet too: workers idle for
    // want of records, or kept from them by the plans' bound, would
    // otherwise leave the rest of the processors unused.
    lock.wake_all_after(RunLock::bit(work));
    start_workers(max_workers);
  }
  std::uint64_t own = 0, again = 0;
  // How long the owner took to score a range of its own: a range a member
  // is scoring is waited for about that long before it is scored here.
  auto range_time = std::chrono::steady_clock::duration::zero();
  for (std::size_t read = 0; read < share.ranges;) {
    if (stop.load(std::memory_order_relaxed)) break;
    RangeHits local;
    const RangeHits* range = share.kept(read);
    if (range == nullptr) {
      if (const std::size_t r = share.claim(); r < share.ranges) {
        const auto began = std::chrono::steady_clock::now();
        own += share.publish(
            r, score_range(c.plan, c.cache, c.scratch, c.statistics, w.words,
                           stream, share.first(r), share.count(r),
                           share.few_hits.load(std::memory_order_relaxed)));
        range_time = std::chrono::steady_clock::now() - began;
        continue;
      }
      // Claimed by a member that has not finished it (or could not keep
      // it): waited for a little, since members are usually just about
      // done with the range the owner comes to, then scored here too, so
      // that a member put off by the machine never holds the record up.
      const auto until = std::chrono::steady_clock::now() + range_time;
      while ((range = share.kept(read)) == nullptr &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      if (range == nullptr) {
        local = score_range(c.plan, c.cache, c.scratch, c.statistics, w.words,
                            stream, share.first(read), share.count(read),
                            share.few_hits.load(std::memory_order_relaxed));
        range = &local;
        ++again;
      }
    }
    if (count_range(*range, share.count(read), progress, max_hits)) break;
    ++read;
    share.few_hits.store(few_hits_so_far(progress.simulations, progress.hits),
                         std::memory_order_relaxed);
    move_limit(read);
  }
  share.limit.store(0, std::memory_order_release);
  share.open_for_claims.store(false, std::memory_order_release);
  std::unique_lock<RunLock> hold(lock);
  share.open = false;
  shares.erase(std::find(shares.begin(), shares.end(), &share));
  lock.wait(left, [&] { return share.members == 0; });
  const std::uint64_t scored = share.published.load(std::memory_order_relaxed);
  counters.ranges += scored + again;
  counters.ranges_by_members += scored - own;
  counters.ranges_again += again;
}

// A member's side: ranges until none is left to claim.
void RecordRun::State::help(Worker& w, Share& share) {
  BlockScratch& scratch = w.context.scratch;
  std::vector<double>& statistics = w.context.statistics;
  scratch.prepare(*share.plan);
  scratch.gate = GatePolicy::automatic;
  statistics.resize(share.plan->block);
  for (;;) {
    if (stop.load(std::memory_order_relaxed)) return;
    const std::size_t r = share.claim();
    if (r < share.ranges) {
      share.publish(
          r, score_range(*share.plan, *share.cache, scratch, statistics,
                         w.words, share.stream, share.first(r), share.count(r),
                         share.few_hits.load(std::memory_order_relaxed)));
      continue;
    }
    // Every range below the limit is claimed: the owner moves it as it
    // reads, so the member waits for it here rather than go to sleep,
    // where no one would wake it for the share, unless the share is over
    // or a record waits to be claimed.
    if (!share.open_for_claims.load(std::memory_order_acquire) ||
        share.next.load(std::memory_order_relaxed) >= share.ranges ||
        claimable())
      return;
    std::this_thread::yield();
  }
}

RecordRun::RecordRun(std::uint32_t seed, unsigned workers,
                     std::int32_t max_simulations, std::int32_t max_hits,
                     Writer writer, const RecordRunLimits& limits)
    : state_(std::make_unique<State>(seed, workers, max_simulations, max_hits,
                                     std::move(writer), limits)) {}

RecordRun::~RecordRun() {
  abort();
  // Workers may start others until they see the stop: join until none is
  // left.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard<RunLock> hold(state_->lock);
      threads.swap(state_->threads);
    }
    if (threads.empty()) return;
    for (std::thread& t : threads) t.join();
  }
}

bool RecordRun::submit(std::string_view name,
                       std::span<const Sample> trajectory) {
  State& s = *state_;
  const std::size_t bytes = slot_bytes(name, trajectory);
  const std::uint64_t n = s.submitted.load(std::memory_order_relaxed);
  const auto has_room = [&] {
    const std::uint64_t waiting = n - s.first.load();
    return waiting == 0 ||
           (waiting < s.capacity &&
            s.window_bytes.load() + bytes <= s.limits.window.bytes);
  };
  if (!has_room()) {
    std::lock_guard<RunLock> hold(s.lock);
    s.producer_waiting.store(true);
    s.lock.wait(State::room, [&] { return s.stop.load() || has_room(); });
    s.producer_waiting.store(false);
  }
  if (s.stop.load()) return false;
  Slot& slot = s.slot(n);
  slot.name.assign(name);
  slot.trajectory.assign(trajectory.begin(), trajectory.end());
  slot.bytes = bytes;
  slot.samples_count.store(slot.trajectory.size(), std::memory_order_relaxed);
  s.window_bytes.fetch_add(bytes);
  s.submitted.store(n + 1);
  if (s.idle.load() > 0) {
    std::lock_guard<RunLock> hold(s.lock);
    s.lock.wake_one_after(RunLock::bit(State::work));
  } else if (s.started.load(std::memory_order_relaxed) < s.max_workers) {
    std::lock_guard<RunLock> hold(s.lock);
    s.start_workers(1);
  }
  return true;
}

bool RecordRun::finish() {
  State& s = *state_;
  s.closed.store(true);
  {
    std::lock_guard<RunLock> hold(s.lock);
    s.lock.wake_all_after(RunLock::bit(State::work));
    s.finisher_waiting.store(true);
    s.lock.wait(State::written,
                [&] { return s.stop.load() || s.all_written(); });
    s.finisher_waiting.store(false);
  }
  return !s.stop.load();
}

void RecordRun::abort() {
  State& s = *state_;
  s.stop.store(true);
  std::lock_guard<RunLock> hold(s.lock);
  s.lock.wake_all_after(State::every_signal);
}

RecordRunCounters RecordRun::counters() const {
  State& s = *state_;
  std::lock_guard<RunLock> hold(s.lock);
  RecordRunCounters c = s.counters;
  c.plan_waits = s.plan_waits.load();
  c.lock_held_ns = s.lock.held_ns();
  c.lock_acquisitions = s.lock.acquisitions();
  c.lock_contended = s.lock.contended();
  return c;
}

}  // namespace tp
