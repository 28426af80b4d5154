#include "records/record_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "random/record_stream.h"
#include "stats/record_pvalue.h"
#include "sync/record_window.h"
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

// A record in the window, from its submission until it is written: filled
// by the producer before it is published, by its worker after its claim
// (the line's samples and p-value), read by the writer once done. Its
// buffers stay with the slot for the next record, up to kept_slot_bytes.
struct Slot {
  std::string name;
  Trajectory trajectory;
  std::string samples;
  double pvalue = 0.0;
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

using Hold = std::unique_lock<RunLock>;

// The lock's signals (run_lock.h): what each kind of thread sleeps on.
enum Signal : std::size_t {
  room_signal,   // the producer
  final_signal,  // finish(): the last line
  work_signal,   // idle workers: records or shares
  left_signal,   // owners: their members have left
};

// A thread that finds the lock taken tries it again this many times
// before it sleeps, as the chain's run does (Limits::lock_spins).
constexpr unsigned lock_spins = 200;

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
        lock(lock_spins),
        window(lock, l.window, {room_signal, final_signal}) {}

  const Writer writer;
  const std::uint32_t seed;
  const unsigned max_workers;
  const std::int32_t max_simulations;
  const std::int32_t max_hits;
  const RecordRunLimits limits;
  const std::size_t cache_bytes;

  mutable RunLock lock;
  // Under the lock.
  RecordWindow<Slot> window;
  std::uint64_t claimed = 0;     // records claimed
  std::size_t plan_samples = 0;  // of the records claimed, not done
  unsigned running = 0;          // records claimed, not done
  unsigned idle = 0;             // workers asleep
  bool writing = false;          // a worker has the writer's place
  std::vector<Share*> shares;    // open shares
  std::vector<std::thread> threads;
  RecordRunCounters counters;
  // The producer's own: the next record is copied here, without the lock,
  // and swapped into its slot under it, for the slot's buffers in return.
  Slot staged;

  // Written under the lock, read without it between blocks.
  std::atomic<bool> stop{false};
  std::atomic<unsigned> idle_now{0};        // idle
  std::atomic<unsigned> started{0};         // threads.size(), and joined
  std::atomic<bool> claimable_now{false};   // claimable()
  std::atomic<std::uint64_t> unclaimed{0};  // submitted, not claimed

  void run_worker();
  bool claim(std::uint64_t& number, std::size_t& samples);
  bool claimable() const;
  bool ended() const;
  void mirror();
  Share* joinable() const;
  void finish(std::uint64_t number, std::size_t samples);
  void write_final(Hold& hold);
  void halt();
  double simulate(Worker& w, Slot& slot);
  void run_shared(Worker& w, const ArsStream& stream,
                  SimulationProgress& progress);
  void help(Worker& w, Share& share);
  void start_workers(unsigned wanted);
};

// Under the lock: the next record, if any is published and the plans'
// bound allows it.
bool RecordRun::State::claim(std::uint64_t& number, std::size_t& samples) {
  if (claimed >= window.submitted()) return false;
  samples = window.at(claimed).trajectory.size();
  if (plan_samples > 0 && plan_samples + samples > limits.plan_samples) {
    ++counters.plan_waits;
    return false;
  }
  plan_samples += samples;
  ++running;
  number = claimed++;
  mirror();
  return true;
}

// Under the lock.
bool RecordRun::State::claimable() const {
  if (claimed >= window.submitted()) return false;
  return plan_samples == 0 ||
         plan_samples + window.at(claimed).trajectory.size() <=
             limits.plan_samples;
}

// Under the lock: no record is left to claim or to finish, nor will be.
bool RecordRun::State::ended() const {
  return window.closed() && running == 0 && claimed == window.submitted();
}

// Under the lock, after a claim, a submission or a record done.
void RecordRun::State::mirror() {
  claimable_now.store(claimable(), std::memory_order_relaxed);
  unclaimed.store(window.submitted() - claimed, std::memory_order_relaxed);
}

// Under the lock.
Share* RecordRun::State::joinable() const {
  for (Share* s : shares)
    if (s->open && s->next.load(std::memory_order_relaxed) <
                       s->limit.load(std::memory_order_relaxed))
      return s;
  return nullptr;
}

// Under the lock: the record's worker is done with it.
void RecordRun::State::finish(std::uint64_t number, std::size_t samples) {
  const bool could_claim = claimable();
  plan_samples -= samples;
  --running;
  window.mark_done(number);
  mirror();
  // Workers asleep: a claim the plans' bound put off may go ahead now, and
  // at the end they must see that nothing is left.
  if (idle > 0 && ((!could_claim && claimable()) || ended()))
    lock.wake_all_after(RunLock::bit(work_signal));
}

// Under the lock, let go of while the writer is called: the writer's
// place, which writes every final record while there are any. A worker
// that finishes one while the place is taken leaves it to the writer,
// which looks again once it holds the lock after its batch.
void RecordRun::State::write_final(Hold& hold) {
  while (!writing && !stop.load(std::memory_order_relaxed)) {
    const RecordWindow<Slot>::Run run = window.final_run();
    if (run.empty()) return;
    writing = true;
    hold.unlock();
    std::uint64_t n = run.begin;
    bool written_out = true;
    while (n < run.end && written_out) {
      Slot& front = window.at(n++);
      written_out = writer(
          Line{front.name, front.trajectory, front.samples, front.pvalue});
      trim(front.name, limits.kept_slot_bytes);
      trim(front.trajectory, limits.kept_slot_bytes);
      trim(front.samples, limits.kept_slot_bytes);
    }
    hold.lock();
    writing = false;
    // Only now are the records written: finish() returns once the last
    // one is, and whatever the writer did happens before it returns.
    window.release(n);
    if (!written_out) halt();
  }
}

// Under the lock: the run stops, and every sleeper is woken to see it.
void RecordRun::State::halt() {
  stop.store(true);
  window.abort();
  lock.wake_all_after(RunLock::bit(work_signal));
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
  std::uint64_t number = 0;
  std::size_t samples = 0;
  bool simulated = false;
  for (;;) {
    // One hold of the lock a record: its done mark, the writer's place if
    // it is free and records are final, and the next claim.
    Share* share = nullptr;
    {
      Hold hold(lock);
      if (simulated) {
        finish(number, samples);
        write_final(hold);
        simulated = false;
      }
      for (;;) {
        if (stop.load(std::memory_order_relaxed)) return;
        if (claim(number, samples)) break;
        if ((share = joinable()) != nullptr) {
          ++share->members;
          break;
        }
        if (ended()) return;
        idle_now.store(++idle, std::memory_order_relaxed);
        lock.wait(work_signal);
        idle_now.store(--idle, std::memory_order_relaxed);
      }
    }
    if (share != nullptr) {
      help(w, *share);
      const Hold hold(lock);
      if (--share->members == 0) lock.wake_all_after(RunLock::bit(left_signal));
      continue;
    }
    Slot& s = window.at(number);
    s.pvalue = simulate(w, s);
    simulated = true;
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
          if (idle_now.load(std::memory_order_relaxed) > 0) return true;
          return unclaimed.load(std::memory_order_relaxed) == 0 &&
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
    const Hold hold(lock);
    ++counters.shares;
    shares.push_back(&share);
    // Every worker may join, those not started yet too: workers idle for
    // want of records, or kept from them by the plans' bound, would
    // otherwise leave the rest of the processors unused.
    if (idle > 0) lock.wake_all_after(RunLock::bit(work_signal));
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
  const Hold hold(lock);
  share.open = false;
  shares.erase(std::find(shares.begin(), shares.end(), &share));
  lock.wait(left_signal, [&] { return share.members == 0; });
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
        claimable_now.load(std::memory_order_relaxed))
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
      const Hold hold(state_->lock);
      threads.swap(state_->threads);
    }
    if (threads.empty()) return;
    for (std::thread& t : threads) t.join();
  }
}

bool RecordRun::submit(std::string_view name,
                       std::span<const Sample> trajectory) {
  State& s = *state_;
  Slot& staged = s.staged;
  staged.name.assign(name);
  staged.trajectory.assign(trajectory.begin(), trajectory.end());
  Hold hold(s.lock);
  Slot* slot = s.stop.load(std::memory_order_relaxed)
                   ? nullptr
                   : s.window.await_room(slot_bytes(name, trajectory));
  if (slot == nullptr) return false;
  std::swap(slot->name, staged.name);
  std::swap(slot->trajectory, staged.trajectory);
  std::swap(slot->samples, staged.samples);
  s.window.publish();
  s.mirror();
  if (s.idle > 0)
    s.lock.wake_one_after(RunLock::bit(work_signal));
  else if (s.started.load(std::memory_order_relaxed) < s.max_workers)
    s.start_workers(1);
  return true;
}

bool RecordRun::finish() {
  State& s = *state_;
  const Hold hold(s.lock);
  s.window.close();
  // Idle workers see the end once the last record is done.
  if (s.ended()) s.lock.wake_all_after(RunLock::bit(work_signal));
  return s.window.await_drained() && !s.stop.load();
}

void RecordRun::abort() {
  State& s = *state_;
  const Hold hold(s.lock);
  s.halt();
}

RecordRunCounters RecordRun::counters() const {
  const Hold hold(state_->lock);
  return state_->counters;
}

}  // namespace tp
