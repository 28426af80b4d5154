#include "parallel/parallel_pvalue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/assert.h"
#include "base/byte_count.h"
#include "base/processors.h"
#include "parallel/forecast.h"
#include "parallel/team.h"
#include "random/word_supply.h"
#include "stats/fast_pvalue.h"
#include "stats/record_plan.h"
#include "stats/term_cache.h"
#include "sync/record_window.h"
#include "sync/run_lock.h"

namespace tp {

namespace {

constexpr std::uint64_t no_record = UINT64_MAX;

// Marks are at most this far behind their place when the stream is at it
// (word_stream.h); further is a jump's discard.
constexpr std::uint64_t mark_gap = std::uint64_t{3} << 16;

// How long the spine yields for a closed team's members to leave before it
// sleeps: about a block of a long record's simulations.
constexpr std::int64_t members_leave_ns = 200000;

// In the share of the records' work that helpers could take
// (ChainLimits::helper_share), each record weighs this much of the next.
constexpr double keep = 63.0 / 64.0;

// No thread's term cache holds more than the one-thread calculator's.
constexpr std::size_t largest_cache = std::size_t{8} << 20;

std::int64_t now_ns() noexcept { return steady_ns(); }

std::uint64_t since(std::int64_t start) noexcept {
  return static_cast<std::uint64_t>(now_ns() - start);
}

// A record in the window (its done flag is the window's: the current
// attempt's result is known). Written under the lock, except that the
// spine reads the trajectory of the record it runs without it: a slot is
// given to another record only once its record was taken, and a record is
// taken only once final, which the spine has made it or handed it over for
// by then.
struct Slot {
  std::string name;
  Trajectory trajectory;
  bool handed = false;
  bool out = false;  // handed over and counted in `outstanding`
  // A helper's warm-up (simulations at other words, thrown away) showed
  // that the record will probably run in full: it is handed over before
  // its first simulation, and the spine never builds its plan.
  bool warmed = false;     // claimed for a warm-up
  bool warm_done = false;  // ... and the warm-up has ended
  bool foretold = false;
  std::uint64_t words_per_simulation = 0;  // from the warm-up's plan
  double pvalue = 0.0;
  std::uint64_t words = 0;      // engine words its simulations consumed
  std::uint64_t handed_at = 0;  // the engine offset it was handed at
  // Moves on whenever what is under way for the record is given up (a
  // roll-back before it): a helper's work counts only for the attempt it
  // was handed under. Read by helpers between blocks without the lock.
  std::atomic<std::uint64_t> attempt{0};
};

// A record handed to a helper: where its simulations go on, and how far
// they got.
struct Handover {
  std::uint64_t record = no_record;
  std::uint64_t attempt = 0;
  StreamMark mark;  // at or before `offset`
  std::uint64_t offset = 0;
  SimulationProgress progress;
  std::size_t samples = 0;
};

// A handed record that stopped after all: the spine starts again after
// it, at the word after its last.
struct RollBack {
  std::uint64_t record = no_record;
  StreamMark mark;
  std::uint64_t offset = 0;
};

// What one thread simulates with, its own and reused record after record:
// the simulation context every calculation uses (fast_pvalue.h), its word
// stream, and its count in the run's bytes.
struct Memory {
  Memory(Engine::result_type seed, std::size_t cache_bytes, ByteCount* count)
      : sim(cache_bytes, count), stream(seed), bytes(count) {}
  ~Memory() { bytes->change(counted, 0); }
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // A long record's plan gives its memory back.
  void after_record(std::size_t kept_plan_bytes) {
    sim.release_plan_over(kept_plan_bytes);
    count();
  }
  void count() {
    const std::size_t now =
        sim.bytes() + trajectory.capacity() * sizeof(Sample) + stream.bytes();
    bytes->change(counted, now);
    counted = now;
  }

  SimulationContext sim;
  WordStream stream;
  Trajectory trajectory;        // a helper's copy of its record's
  std::uint64_t last_team = 0;  // the team it joined last
  StreamMark team_mark;         // of the team it is in
  ByteCount* bytes;
  std::size_t counted = 0;
};

// The counters as they are counted, from any thread (the lock's own and
// the byte count are read from them).
struct Tallies {
#define TP_TALLY(name, what) std::atomic<std::uint64_t> name{0};
  TP_PARALLEL_COUNTERS(TP_TALLY)
#undef TP_TALLY
  static void add(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) {
    c.fetch_add(n, std::memory_order_relaxed);
  }
  void read(ParallelPvalues::Counters& c) const {
#define TP_READ(name, what) c.name = name.load(std::memory_order_relaxed);
    TP_PARALLEL_COUNTERS(TP_READ)
#undef TP_READ
  }
};

using Hold = std::unique_lock<RunLock>;

// The lock's signals (run_lock.h): what each kind of thread sleeps on.
enum Signal : std::size_t {
  spine_signal,
  helper_signal,
  room_signal,
  result_signal
};
// Wakes of several signals at once, by bit.
constexpr unsigned wake_spine = RunLock::bit(spine_signal);
constexpr unsigned wake_helper = RunLock::bit(helper_signal);
constexpr unsigned wake_result = RunLock::bit(result_signal);

// Where the spine is in the engine's stream. A jump over a handed record
// moves the place only; the stream follows when the spine next draws
// words (State::place), from a snapshot if one is made by then, else by
// discarding from the last engine it had. A run of records handed over
// one after another thus costs the spine nothing, and each helper finds
// its own record's engine (from a snapshot, or from the mark handed with
// it) in parallel.
struct SpinePlace {
  std::uint64_t offset = 0;
  bool placed = true;  // the stream is at offset
  StreamMark behind;   // if not: an engine at or before offset
};

}  // namespace

struct ParallelPvalues::State {
  State(Engine::result_type run_seed, unsigned worker_count,
        std::int32_t max_sims, std::int32_t hit_limit, const Limits& l)
      : seed(run_seed),
        max_simulations(std::max(max_sims, 0)),
        max_hits(hit_limit),
        workers(std::max(worker_count, 1u)),
        helpers(workers - 1),
        limits(l),
        cache_bytes(std::min(largest_cache, l.term_cache_bytes / workers)),
        lock(l.lock_spins),
        window(lock, l.window, {room_signal, result_signal}),
        alone(helpers > 0 && l.chain.helper_share > 0.0) {
    if (helpers > 0 && workers >= l.chain.snapshot_workers) {
      const std::size_t lanes =
          std::min(l.chain.snapshot_lanes_max,
                   (helpers + l.chain.helpers_per_lane - 1) /
                       std::max<std::size_t>(l.chain.helpers_per_lane, 1));
      supply.emplace(seed, l.chain.snapshots, l.chain.snapshot_batch, lanes,
                     workers, l.chain.snapshot_blocks);
      // The ring as a whole, though its pages are touched only as it fills.
      bytes.add(l.chain.snapshots * sizeof(Engine));
    }
  }

  Slot& slot(std::uint64_t n) { return window.at(n); }
  const Slot& slot(std::uint64_t n) const { return window.at(n); }

  void spine_main();
  void helper_main(unsigned index);

  // Who runs the rest of a record, as the spine decides it (choose()).
  enum class Runner { spine, helper, team };
  enum class Why {
    alone,          // helpers could take too little of the records' work
    no_helpers,     // one worker, or too few for a team
    evidence,       // too few simulations yet to tell
    foretold,       // a warm-up foretold that it runs in full
    probably_full,  // its hits so far make its stop improbable
    long_record,    // too long for hand-overs to spread it
    stops_late,     // it will stop, after many more simulations
    stops_soon,
  };
  struct Choice {
    Runner who;
    Why why;
  };
  Choice choose(const Slot& s, const SimulationProgress* p) const;
  // The spine's count of the work helpers could take (Limits::
  // helper_share), after a record of `samples` samples that ran (or, handed
  // over, will run) `simulations` simulations.
  void note_work(std::size_t samples, std::int64_t simulations);
  // Whether the record the spine runs alone, at `p`, shows itself work
  // that helpers could take.
  bool takeable_so_far(const SimulationProgress& p, std::size_t samples) const;
  // A long record that has run team simulations past its evidence: work a
  // team could take, whether or not it then stops.
  bool runs_long(std::size_t samples, std::int64_t simulations) const {
    return samples > limits.team.min_samples &&
           simulations >=
               limits.chain.speculation_evidence + limits.team.simulations;
  }
  void start_helpers();

  // The spine's steps.
  enum class Next { record, handed, end };
  Next next_step(Hold& hold, Memory& m, std::uint64_t& n);
  void take_roll_back(Memory& m, std::uint64_t& n);
  bool may_hand_over(const SimulationProgress& p, std::size_t samples) const;
  bool may_team(const SimulationProgress& p, std::size_t samples) const;
  double simulations_to_stop(const SimulationProgress& p) const;
  bool start_team(Memory& m, std::uint64_t n, const SimulationProgress& p);
  bool run_team(Memory& m, SimulationProgress& p, bool& interrupted);
  void await_members_gone();
  // in_team: the stream is at a place of this team's, not of an earlier
  // record's.
  void score_team_piece(Memory& m, unsigned reader, const StreamMark& mark,
                        std::size_t k, bool in_team, std::uint64_t* bits);
  bool hand_over(Hold& hold, Memory& m, std::uint64_t n,
                 const SimulationProgress& p);
  void jump(Memory& m, std::uint64_t to);
  // Past the words of a handed record whose first word is `first`: where
  // running all its simulations leaves the engine.
  void jump_past(Memory& m, std::uint64_t first,
                 std::uint64_t words_per_simulation) {
    jump(m, first + static_cast<std::uint64_t>(max_simulations) *
                        words_per_simulation);
  }
  // The record the spine is on, and its mirror for helpers. A producer
  // held back by ChainLimits::records_ahead is woken once the spine is
  // half that far from the last record queued, to queue many at once.
  void set_spine_at(std::uint64_t n) {
    spine_at = n;
    spine_at_now.store(n, std::memory_order_relaxed);
    if (producer_waiting && window.submitted() - n <= records_ahead() / 2)
      wake_one(RunLock::bit(room_signal));
  }
  std::uint64_t records_ahead() const {
    return std::max<std::uint64_t>(limits.chain.records_ahead, 1);
  }
  // Under the lock: the mirrors read without it hold their locked values
  // (checked builds).
  void check_mirrors() const {
    TP_ASSERT(queued.load(std::memory_order_relaxed) == queue.size());
    TP_ASSERT(handed_samples_now.load(std::memory_order_relaxed) ==
              outstanding_samples);
    TP_ASSERT(idle_now.load(std::memory_order_relaxed) == idle_helpers);
    TP_ASSERT(spine_at_now.load(std::memory_order_relaxed) == spine_at);
  }
  void place(Memory& m);
  std::uint64_t offset_of(const Memory& m) const {
    return spine.placed ? m.stream.offset() : spine.offset;
  }
  Engine engine_for(std::size_t reader, const StreamMark& mark,
                    std::uint64_t offset);
  void publish(std::uint64_t n, double pvalue, std::uint64_t words);

  // A helper's steps.
  struct Step {
    std::optional<Handover> handover;
    std::optional<std::size_t> lane;
    std::uint64_t warm_up = no_record;
    bool team = false;
  };
  void run_team_member(Memory& m, unsigned index);
  bool claim_step(Hold& hold, Memory& m, Step& step);
  void run_handover(Memory& m, const Handover& h, unsigned index);
  bool warm_up_wanted();
  void warm_up(Memory& m, std::uint64_t n);
  // Whether snapshots are made less than `ahead` words past the spine.
  bool snapshots_wanted(std::uint64_t ahead) const;
  bool claim_snapshots(std::uint64_t ahead, Step& step);
  void produce(std::size_t lane);

  // ChainLimits::spine_waits_for_helpers: the spine waits, under the lock,
  // until ready() says the helpers have done what it waits for, or a
  // roll-back or the end comes; wakes() names the helpers to wake first
  // (wake_ bits of the lock), asked again after each wake of the spine.
  template <class Wakes, class Ready>
  void await_helpers(Wakes&& wakes, Ready&& ready);
  void await_room();
  void await_idle_helper();
  void await_warm_up(std::uint64_t n);
  void await_snapshot(std::uint64_t offset);
  // Under the lock: one thread, or every one, sleeping on each signal of
  // `bits` (wake_ bits), woken once the lock is let go.
  void wake_one(unsigned bits) { lock.wake_one_after(bits); }
  void wake_all(unsigned bits) { lock.wake_all_after(bits); }
  // A helper's step changed what the spine may be waiting for.
  void tell_awaiting_spine() {
    if (spine_awaits) wake_one(wake_spine);
  }

  void roll_back(std::uint64_t n, const Memory& m);
  void update_low_mark();
  void end_if_done();

  const Engine::result_type seed;
  const std::int32_t max_simulations;
  const std::int32_t max_hits;
  const unsigned workers;
  const unsigned helpers;
  const Limits limits;
  const std::size_t cache_bytes;

  ByteCount bytes;
  mutable Tallies tally;
  std::optional<WordSupply> supply;
  std::thread spine_thread;
  // Started by the spine once it first shares; joined after it ends.
  std::vector<std::thread> helper_threads;
  SpinePlace spine;  // the spine's own
  // The spine's own too: the records' work and the share helpers could
  // take, decayed, and the records noted.
  double work = 0.0;
  double helpers_work = 0.0;
  std::uint64_t noted = 0;
  bool share_due = false;  // a decision on `alone` at the next step

  mutable RunLock lock;

  // Under the lock.
  RecordWindow<Slot> window;
  std::uint64_t spine_at = 0;  // the record the spine is on
  std::uint64_t words_taken = 0;
  std::deque<Handover> queue;
  // The consumer's own: records moved out of the window, not returned yet.
  std::deque<Result> taken;
  std::size_t outstanding = 0;  // handed over, not finished or dropped
  std::size_t outstanding_samples = 0;
  RollBack pending;
  std::uint64_t warm_next = 0;  // the next record a warm-up may take
  // The chain record shared out (team.h), set by the spine under the lock
  // while no member is inside, read by members when they join, under it.
  TeamPieces team;
  std::uint64_t team_id = 0;  // of the latest team, from 1
  std::uint64_t team_record = no_record;
  std::uint64_t team_attempt = 0;
  std::uint64_t team_joined = 0;  // the latest team a helper joined
  StreamMark team_mark;
  std::uint64_t team_offset = 0;  // of the first piece's first word
  SimulationProgress team_from;   // at the first piece
  std::uint64_t team_words = 0;   // engine words a simulation
  // A team shares the spine's plan and term cache (read only, as
  // score_block allows): a copy each would not fit in a core's caches
  // anyway, and would cost its megabytes per member.
  const RecordPlan* team_plan = nullptr;
  TermCache* team_cache = nullptr;
  unsigned idle_helpers = 0;
  unsigned warming = 0;              // helpers in a warm-up
  std::uint64_t warmed_count = 0;    // warm-ups made
  std::uint64_t foretold_count = 0;  // ... that foretold a full record
  // The last record handed over: snapshots are made only for a spine that
  // has jumped lately.
  std::atomic<std::uint64_t> last_handed{no_record};
  unsigned producing = 0;
  bool stopping = false;
  bool finished = false;
  bool spine_waiting = false;
  bool spine_awaits = false;          // in await_helpers()
  bool spine_awaits_members = false;  // in await_members_gone()
  // The spine runs every record alone (ChainLimits::helper_share): written by
  // the spine under the lock, read by helpers under it.
  bool alone = true;
  // The spine waits for a warm-up of the record it is about to start,
  // which warm-ups otherwise leave alone.
  bool awaiting_warm_up = false;
  // The producer waits for the spine (ChainLimits::records_ahead).
  bool producer_waiting = false;

  // Read without the lock between blocks.
  std::atomic<bool> roll_back_pending{false};
  std::atomic<bool> stop_now{false};
  std::atomic<std::size_t> queued{0};  // queue.size()
  std::atomic<std::size_t> handed_samples_now{0};
  std::atomic<std::uint64_t> spine_offset{0};
  std::atomic<unsigned> idle_now{0};           // idle_helpers
  std::atomic<std::uint64_t> spine_at_now{0};  // spine_at
};

template <class Wakes, class Ready>
void ParallelPvalues::State::await_helpers(Wakes&& wakes, Ready&& ready) {
  while (!stopping && pending.record == no_record && !ready()) {
    spine_awaits = true;
    wake_one(wakes());
    lock.wait(spine_signal);
    spine_awaits = false;
  }
}

// ---------------------------------------------------------------------
// The spine.

void ParallelPvalues::State::spine_main() {
  if (limits.pin_threads) pin_this_thread(0);
  Memory m(seed, cache_bytes, &bytes);
  // A spine that shares from the first record has its helpers at once.
  if (!alone) start_helpers();
  std::uint64_t n = 0;
  // A record's result is published with the next step's claim, under one
  // taking of the lock; dropped if a roll-back came first.
  struct Done {
    std::uint64_t record = no_record;
    double pvalue = 0.0;
    std::uint64_t words = 0;
  } done;
  for (;;) {
    bool start_them = false;
    bool foretold = false;
    {
      Hold hold(lock);
      if (done.record != no_record) {
        if (!roll_back_pending.load(std::memory_order_relaxed))
          publish(done.record, done.pvalue, done.words);
        done.record = no_record;
      }
      if (share_due) {
        share_due = false;
        alone = helpers_work < limits.chain.helper_share * work;
        start_them = !alone && helper_threads.empty();
      }
      const Next next = next_step(hold, m, n);
      if (next == Next::end) return;
      if (next == Next::handed) {
        note_work(slot(n).trajectory.size(), max_simulations);
        jump_past(m, offset_of(m), slot(n).words_per_simulation);
        ++n;
        foretold = true;
      }
    }
    // Outside the lock: the threads' start takes a millisecond or two.
    if (start_them) start_helpers();
    if (foretold) continue;
    const std::int64_t start = now_ns();
    Slot& s = slot(n);
    const bool simulated = m.sim.prepare(s.trajectory, GatePolicy::automatic);
    const std::uint64_t first_word = offset_of(m);
    if (!simulated) {
      std::uint64_t words = 0;
      const double p =
          unsimulated_pvalue(m.sim.plan, max_simulations, max_hits, words);
      if (spine.placed)
        m.stream.consume(words);
      else
        spine.offset += words;
      m.count();
      m.after_record(limits.kept_plan_bytes);
      if (alone) Tallies::add(tally.alone_records);
      Tallies::add(tally.spine_ns, since(start));
      done = {n++, p, words};
      continue;
    }
    place(m);
    m.count();
    SimulationProgress progress;
    bool interrupted = false;
    bool ended = false;
    bool handed = false;
    // Asked once a block; a hand-over or a team declined under the lock
    // is asked again only after as many simulations more.
    std::int64_t next_try = limits.chain.speculation_evidence;
    // Once handed over, the record may be taken at any time: its
    // trajectory is not read after that.
    const std::size_t samples = s.trajectory.size();
    const bool long_record = samples > limits.team.at_once_samples;
    while (!ended && !interrupted && !handed) {
      bool team_wanted = false;
      bool share_now = false;
      // After a team, the record goes on from the end of its last piece.
      place(m);
      ended = m.sim.run(
          m.stream, progress, max_simulations, max_hits,
          [&](const SimulationProgress& p) {
            if (roll_back_pending.load(std::memory_order_relaxed) ||
                stop_now.load(std::memory_order_relaxed)) {
              interrupted = true;
              return true;
            }
            // A record too long for more than a few to be handed over at
            // once is shared at once: its members share the spine's plan,
            // so that a team costs them next to nothing.
            if (p.simulations < next_try && (p.simulations > 0 || !long_record))
              return false;
            // A record that shows itself work helpers could take ends the
            // spine's run alone at once: a long record alone is many
            // records' time.
            if (alone && takeable_so_far(p, samples)) {
              share_now = true;
              return true;
            }
            const Choice c = choose(s, &p);
            team_wanted = c.who == Runner::team;
            return c.who != Runner::spine;
          });
      if (ended || interrupted) break;
      if (share_now) {
        {
          const Hold hold(lock);
          alone = false;
        }
        if (helper_threads.empty()) start_helpers();
        continue;
      }
      Hold hold(lock);
      bool teamed = false;
      if (limits.chain.spine_waits_for_helpers) {
        if (team_wanted)
          await_idle_helper();
        else
          await_room();
      }
      if (roll_back_pending.load(std::memory_order_relaxed)) {
        interrupted = true;
      } else if (!team_wanted && hand_over(hold, m, n, progress)) {
        handed = true;
      } else if (start_team(m, n, progress)) {
        // A record that stops late, or one with no room to hand it over
        // (a long record): shared out.
        teamed = true;
      } else {
        next_try = progress.simulations + limits.chain.speculation_evidence;
      }
      if (teamed) {
        if (limits.chain.spine_waits_for_helpers)
          await_helpers([&] { return idle_helpers > 0 ? wake_helper : 0u; },
                        [&] { return team_joined == team_id; });
        // As many helpers as the team has pieces for besides the spine's:
        // a wake of all would have every idle helper take the lock from
        // the spine to find nothing.
        lock.wake_some_after(
            helper_signal,
            static_cast<unsigned>(std::min<std::size_t>(
                team.pieces() - 1, static_cast<std::size_t>(idle_helpers))));
        hold.unlock();
        const std::int64_t team_start = now_ns();
        ended = run_team(m, progress, interrupted);
        Tallies::add(tally.spine_team_ns, since(team_start));
      }
    }
    Tallies::add(tally.spine_simulations,
                 static_cast<std::uint64_t>(progress.simulations));
    if (alone) Tallies::add(tally.alone_records);
    if (handed || ended)
      note_work(samples, handed ? max_simulations : progress.simulations);
    if (handed) {
      jump_past(m, first_word, m.sim.plan.words_per_simulation);
      ++n;
    }
    const std::uint64_t words =
        static_cast<std::uint64_t>(progress.simulations) *
        m.sim.plan.words_per_simulation;
    m.after_record(limits.kept_plan_bytes);
    Tallies::add(tally.spine_ns, since(start));
    if (ended)
      done = {n++, monte_carlo_pvalue(progress.hits, progress.simulations),
              words};
  }
}

// Decides the spine's next step and claims it, in one call: a roll-back
// first (the records after a handed record that stopped start again),
// then the next record, or, once every record is done, the end.
ParallelPvalues::State::Next ParallelPvalues::State::next_step(
    Hold& hold, Memory& m, std::uint64_t& n) {
  for (;;) {
    for (;;) {
      check_mirrors();
      if (stopping) return Next::end;
      if (pending.record != no_record) {
        take_roll_back(m, n);
        continue;
      }
      if (n < window.submitted()) break;
      if (window.closed() && outstanding == 0) {
        end_if_done();
        return Next::end;
      }
      spine_waiting = true;
      const std::int64_t start = now_ns();
      lock.wait(spine_signal);
      Tallies::add(tally.spine_idle_ns, since(start));
      spine_waiting = false;
    }
    set_spine_at(n);
    spine_offset.store(offset_of(m), std::memory_order_relaxed);
    update_low_mark();
    if (supply && idle_helpers > 0 && producing == 0 &&
        snapshots_wanted(limits.chain.snapshots_ahead))
      wake_one(wake_helper);
    if (limits.chain.spine_waits_for_helpers && !alone) {
      await_warm_up(n);
      if (slot(n).foretold) await_room();
      // A roll-back or the end came meanwhile.
      if (stopping || pending.record != no_record) continue;
    }
    if (choose(slot(n), nullptr).who == Runner::helper &&
        hand_over(hold, m, n, {})) {
      Tallies::add(tally.foretold);
      return Next::handed;
    }
    return Next::record;
  }
}

void ParallelPvalues::State::take_roll_back(Memory& m, std::uint64_t& n) {
  TP_ASSERT(pending.record < spine_at);
  n = pending.record + 1;
  m.stream.seek(pending.mark.engine_at(pending.offset), pending.offset);
  spine.placed = true;
  pending.record = no_record;
  roll_back_pending.store(false, std::memory_order_relaxed);
}

// The waits of ChainLimits::spine_waits_for_helpers, under the lock.

// Room in the queue of hand-overs, where there is any.
void ParallelPvalues::State::await_room() {
  const std::size_t bound = helpers * limits.chain.queued_per_helper;
  if (bound == 0) return;
  await_helpers([] { return 0u; }, [&] { return queue.size() < bound; });
}

// An idle helper, and the last team's members gone: what start_team()
// needs.
void ParallelPvalues::State::await_idle_helper() {
  if (helpers == 0 || workers < limits.team.workers) return;
  await_helpers([] { return 0u; },
                [&] { return idle_helpers > 0 && team.members() == 0; });
}

// Record n's warm-up made, or skipped by the helpers (warm_up_wanted()).
void ParallelPvalues::State::await_warm_up(std::uint64_t n) {
  if (workers < limits.chain.warm_workers || limits.chain.warm_simulations <= 0)
    return;
  const Slot& s = slot(n);
  awaiting_warm_up = true;
  await_helpers(
      [&] { return idle_helpers > 0 && warm_next <= n ? wake_helper : 0u; },
      [&] { return warm_next > n && (!s.warmed || s.warm_done); });
  awaiting_warm_up = false;
}

// The snapshot of `offset` made, unless the helpers will not make it: it
// lies below the low mark (after a roll-back) or beyond the ring's reach
// now, or snapshots are not wanted there (snapshots_wanted()).
void ParallelPvalues::State::await_snapshot(std::uint64_t offset) {
  const auto coming = [&] {
    const std::uint64_t handed = last_handed.load(std::memory_order_relaxed);
    return handed != no_record &&
           spine_at <= handed + limits.chain.snapshots_after_handover &&
           offset < spine_offset.load(std::memory_order_relaxed) +
                        limits.chain.snapshots_ahead &&
           offset >= supply->low_mark() && supply->within_reach(offset);
  };
  await_helpers(
      [&] {
        return idle_helpers > 0 && producing == 0 &&
                       snapshots_wanted(limits.chain.snapshots_ahead)
                   ? wake_helper
                   : 0u;
      },
      [&] { return supply->available(offset) || !coming(); });
}

// The one place the spine decides who runs the rest of record `s`: from
// `p` on, or before its first simulation if `p` is null. The spine's own
// records and hand-overs decide `alone`; hand_over() and start_team()
// claim what is chosen under the lock, and may find no room for it.
ParallelPvalues::State::Choice ParallelPvalues::State::choose(
    const Slot& s, const SimulationProgress* p) const {
  if (helpers == 0) return {Runner::spine, Why::no_helpers};
  if (alone) return {Runner::spine, Why::alone};
  if (p == nullptr)
    return s.foretold ? Choice{Runner::helper, Why::foretold}
                      : Choice{Runner::spine, Why::evidence};
  const std::size_t samples = s.trajectory.size();
  // A record too long for more than a few to be handed over at once is
  // shared at once: its members share the spine's plan, so that a team
  // costs them next to nothing.
  if (p->simulations == 0 && samples > limits.team.at_once_samples) {
    if (workers < limits.team.workers) return {Runner::spine, Why::no_helpers};
    if (limits.chain.spine_waits_for_helpers ||
        idle_now.load(std::memory_order_relaxed) > 0)
      return {Runner::team, Why::long_record};
  }
  if (p->simulations < limits.chain.speculation_evidence)
    return {Runner::spine, Why::evidence};
  if (may_hand_over(*p, samples)) return {Runner::helper, Why::probably_full};
  if (may_team(*p, samples)) return {Runner::team, Why::stops_late};
  return {Runner::spine, Why::stops_soon};
}

bool ParallelPvalues::State::takeable_so_far(const SimulationProgress& p,
                                             std::size_t samples) const {
  // Only a long record: a long record alone is many records' time. A short
  // one that looks as if it will run in full is counted by the share once
  // it has run, as any other record: among records that stop early, the
  // odd one that looks full would start and wake the helpers for itself
  // alone, most such bets wrong, and 1904 early-stopping records ran 11%
  // slower on 15 threads for the helpers their first few records started.
  // (At a limit of millions the first record at the floor then runs on
  // the spine, and the share hands the next ones over.)
  if (helpers == 0 || limits.chain.helper_share <= 0.0 ||
      samples <= limits.team.min_samples ||
      p.simulations < limits.chain.speculation_evidence)
    return false;
  return runs_long(samples, p.simulations) ||
         probably_full(p.hits, p.simulations, max_simulations, max_hits,
                       limits.chain.speculation_evidence);
}

void ParallelPvalues::State::note_work(std::size_t samples,
                                       std::int64_t simulations) {
  if (helpers == 0 || limits.chain.helper_share <= 0.0) return;
  const double length = static_cast<double>(samples);
  const bool takeable =
      simulations == max_simulations || runs_long(samples, simulations);
  work = work * keep + length * static_cast<double>(simulations);
  const std::int64_t past = simulations - limits.chain.speculation_evidence;
  helpers_work =
      helpers_work * keep +
      (takeable && past > 0 ? length * static_cast<double>(past) : 0.0);
  // After each of the first records, so that a table of long records that
  // run long is shared from its second record on; then once an epoch.
  const std::uint64_t epoch =
      std::max<std::uint64_t>(limits.chain.share_epoch, 1);
  if (++noted <= epoch || noted % epoch == 0) share_due = true;
}

void ParallelPvalues::State::start_helpers() {
  helper_threads.reserve(helpers);
  for (unsigned i = 1; i <= helpers; ++i)
    helper_threads.emplace_back([this, i] { helper_main(i); });
}

// A hint, read without the lock: hand_over() decides.
bool ParallelPvalues::State::may_hand_over(const SimulationProgress& p,
                                           std::size_t samples) const {
  if (helpers == 0 ||
      !probably_full(p.hits, p.simulations, max_simulations, max_hits,
                     limits.chain.speculation_evidence))
    return false;
  // Past the bound on what is handed over, hand_over() counts the record
  // it declines.
  const std::size_t now = handed_samples_now.load(std::memory_order_relaxed);
  if (now > 0 && now + samples > limits.chain.handed_samples) return true;
  // Waited for under the lock.
  if (limits.chain.spine_waits_for_helpers)
    return helpers * limits.chain.queued_per_helper > 0;
  return queued.load(std::memory_order_relaxed) <
         helpers * limits.chain.queued_per_helper;
}

bool ParallelPvalues::State::hand_over(Hold&, Memory& m, std::uint64_t n,
                                       const SimulationProgress& p) {
  Slot& s = slot(n);
  const std::size_t samples = s.trajectory.size();
  if (outstanding > 0 &&
      outstanding_samples + samples > limits.chain.handed_samples) {
    Tallies::add(tally.handovers_bounded);
    return false;
  }
  if (queue.size() >= helpers * limits.chain.queued_per_helper) return false;
  Handover h;
  h.record = n;
  h.attempt = s.attempt.load(std::memory_order_relaxed);
  h.mark = spine.placed ? m.stream.mark() : spine.behind;
  h.offset = offset_of(m);
  h.progress = p;
  h.samples = samples;
  s.handed = true;
  s.out = true;
  s.handed_at = h.offset;
  queue.push_back(std::move(h));
  ++outstanding;
  outstanding_samples += samples;
  queued.store(queue.size(), std::memory_order_relaxed);
  handed_samples_now.store(outstanding_samples, std::memory_order_relaxed);
  bytes.add(sizeof(Handover));
  Tallies::add(tally.handovers);
  last_handed.store(n, std::memory_order_relaxed);
  set_spine_at(n + 1);
  if (idle_helpers > 0) wake_one(wake_helper);
  return true;
}

// Whether a record the spine runs, which will probably stop, still needs
// enough simulations to share them with idle helpers (a hint: start_team
// decides under the lock).
bool ParallelPvalues::State::may_team(const SimulationProgress& p,
                                      std::size_t samples) const {
  if (helpers == 0 || workers < limits.team.workers ||
      samples <= limits.team.min_samples ||
      (!limits.chain.spine_waits_for_helpers &&
       idle_now.load(std::memory_order_relaxed) == 0))
    return false;
  return simulations_to_stop(p) >= static_cast<double>(limits.team.simulations);
}

double ParallelPvalues::State::simulations_to_stop(
    const SimulationProgress& p) const {
  return tp::simulations_to_stop(p.hits, p.simulations, max_simulations,
                                 max_hits);
}

bool ParallelPvalues::State::start_team(Memory& m, std::uint64_t n,
                                        const SimulationProgress& p) {
  // Members of the last team may still be inside, ending their pieces.
  if (workers < limits.team.workers || team.members() != 0 ||
      idle_helpers == 0 || slot(n).trajectory.size() <= limits.team.min_samples)
    return false;
  const std::size_t block = m.sim.plan.block;
  // As far as the hits so far foretell the stop, and a margin: pieces past
  // the stop are members' time lost, which the spine's processor shares
  // with them on most machines. A record shared from its first simulation
  // has no hits to tell.
  auto left = static_cast<std::size_t>(max_simulations - p.simulations);
  if (p.simulations > 0)
    left = std::min(left, static_cast<std::size_t>(std::ceil(
                              simulations_to_stop(p) * limits.team.reach)));
  // Whole blocks, no more than the record has left.
  const auto blocks = [&](std::size_t simulations) {
    return std::max<std::size_t>(1, (simulations + block - 1) / block);
  };
  const std::size_t piece =
      std::min(blocks(limits.team.piece), blocks(left)) * block;
  team.reset((left + piece - 1) / piece, piece);
  ++team_id;
  team_record = n;
  team_attempt = slot(n).attempt.load(std::memory_order_relaxed);
  team_mark = m.stream.mark();
  team_offset = m.stream.offset();
  team_from = p;
  team_words = m.sim.plan.words_per_simulation;
  // Members skip each other's pieces: from snapshots, where they are made.
  last_handed.store(n, std::memory_order_relaxed);
  team_plan = &m.sim.plan;
  team_cache = &m.sim.cache;
  Tallies::add(tally.teams);
  return true;
}

// Piece k of the team's record, scored at its own words into `bits`.
void ParallelPvalues::State::score_team_piece(Memory& m, unsigned reader,
                                              const StreamMark& mark,
                                              std::size_t k, bool in_team,
                                              std::uint64_t* bits) {
  const std::uint64_t at = team_offset + k * team.simulations() * team_words;
  if (!in_team || m.stream.offset() != at) {
    // Forward from where the stream is, if it is at one of the team's
    // pieces already, else from the team's mark.
    const StreamMark from =
        in_team && m.stream.offset() < at ? m.stream.mark() : mark;
    m.stream.seek(engine_for(reader, from, at), at);
  }
  score_piece(*team_plan, *team_cache, m.sim.scratch, m.sim.statistics.data(),
              m.stream, team.simulations(), bits, [&] { return !team.open(); });
}

// The spine's side of a team: pieces read in order, scored by itself
// while the next is not ready and some are still unclaimed, or again by
// itself when the one it waits for is late. True when the record ended
// (stopped or ran all its simulations), with `p` its end; false also when
// it runs past the team's last piece, with `p` there.
bool ParallelPvalues::State::run_team(Memory& m, SimulationProgress& p,
                                      bool& interrupted) {
  const StreamMark mark = team_mark;
  const std::uint64_t record_end_base =
      team_offset - static_cast<std::uint64_t>(p.simulations) * team_words;
  std::vector<std::uint64_t> own(team.bit_words());
  bool ended = false;
  for (std::size_t k = 0; k < team.pieces() && !ended; ++k) {
    const std::uint64_t* bits = nullptr;
    std::int64_t waited_since = 0;
    while (bits == nullptr) {
      if (roll_back_pending.load(std::memory_order_relaxed) ||
          stop_now.load(std::memory_order_relaxed)) {
        team.close();
        await_members_gone();
        interrupted = true;
        return false;
      }
      if (team.ready(k)) {
        bits = team.bits(k);
      } else if (const auto c = team.claim()) {
        score_team_piece(m, 0, mark, *c, true, team.bits(*c));
        team.publish(*c);
        Tallies::add(tally.spine_pieces);
      } else if (waited_since == 0) {
        waited_since = now_ns();
        Tallies::add(tally.team_waits);
      } else if (now_ns() - waited_since > limits.team.wait_ns) {
        // Its member is late (preempted, most likely): the spine's own
        // copy is the same piece.
        score_team_piece(m, 0, mark, k, true, own.data());
        bits = own.data();
        Tallies::add(tally.duplicate_pieces);
      } else {
        std::this_thread::yield();
      }
    }
    for (std::size_t i = 0; i < team.simulations(); ++i) {
      if (p.simulations == max_simulations) {
        ended = true;
        break;
      }
      ++p.simulations;
      if ((bits[i / 64] >> (i % 64) & 1) != 0 && ++p.hits > max_hits) {
        ended = true;
        break;
      }
    }
  }
  team.close();
  // Members leave before the spine builds its next plan; they stop within
  // a block.
  await_members_gone();
  // The spine's stream is wherever its last piece left it; its place is
  // the record's end.
  const std::uint64_t end =
      record_end_base + static_cast<std::uint64_t>(p.simulations) * team_words;
  spine.behind = m.stream.offset() <= end ? m.stream.mark() : mark;
  spine.placed = false;
  spine.offset = end;
  return ended;
}

// A helper's side of a team: pieces claimed until none are left, each
// scored in its own memory and published.
void ParallelPvalues::State::run_team_member(Memory& m, unsigned index) {
  m.sim.prepare_for(*team_plan);
  m.count();
  m.sim.scratch.few_hits =
      few_hits_so_far(team_from.simulations, team_from.hits);
  const Slot& s = slot(team_record);
  bool in_team = false;
  while (const auto k = team.claim()) {
    if (s.attempt.load(std::memory_order_relaxed) != team_attempt ||
        stop_now.load(std::memory_order_relaxed))
      break;
    score_team_piece(m, index, m.team_mark, *k, in_team, team.bits(*k));
    in_team = true;
    if (!team.open()) break;
    team.publish(*k);
    Tallies::add(tally.team_pieces);
  }
  {
    const Hold hold(lock);
    team.leave();
    if (spine_awaits_members && team.members() == 0) wake_one(wake_spine);
  }
  m.after_record(limits.kept_plan_bytes);
}

// Members of a team stop within a block once it is closed: a short while of
// yields, then a sleep until the last one leaves (it wakes the spine).
void ParallelPvalues::State::await_members_gone() {
  const std::int64_t until = now_ns() + members_leave_ns;
  while (team.members() != 0 && now_ns() < until) std::this_thread::yield();
  if (team.members() == 0) return;
  Hold hold(lock);
  spine_awaits_members = true;
  lock.wait(spine_signal, [&] { return team.members() == 0; });
  spine_awaits_members = false;
}

// To `to`, past the words a handed record's simulations would all use.
void ParallelPvalues::State::jump(Memory& m, std::uint64_t to) {
  if (spine.placed) {
    spine.behind = m.stream.mark();
    spine.placed = false;
  }
  spine.offset = to;
}

// The spine's stream to its place, before it draws words.
void ParallelPvalues::State::place(Memory& m) {
  if (spine.placed) return;
  if (limits.chain.spine_waits_for_helpers && supply &&
      spine.offset - spine.behind.offset > supply->spacing()) {
    Hold hold(lock);
    await_snapshot(spine.offset);
  }
  const std::int64_t start = now_ns();
  m.stream.seek(engine_for(0, spine.behind, spine.offset), spine.offset);
  spine.placed = true;
  Tallies::add(tally.jump_ns, since(start));
}

// An engine whose next word is the stream's at `offset`: from a snapshot
// when one is nearer than `mark`, else from the mark.
Engine ParallelPvalues::State::engine_for(std::size_t reader,
                                          const StreamMark& mark,
                                          std::uint64_t offset) {
  if (supply && offset - mark.offset > supply->spacing()) {
    Engine e;
    if (supply->engine_at(reader, offset, e)) {
      Tallies::add(tally.snapshot_jumps);
      return e;
    }
    // The ring could not have held it, however early it was made.
    if (offset - supply->low_mark() >=
        limits.chain.snapshots * supply->spacing())
      Tallies::add(tally.ring_full);
  }
  if (offset - mark.offset > mark_gap) Tallies::add(tally.discard_jumps);
  return mark.engine_at(offset);
}

void ParallelPvalues::State::publish(std::uint64_t n, double pvalue,
                                     std::uint64_t words) {
  Slot& s = slot(n);
  s.pvalue = pvalue;
  s.words = words;
  set_spine_at(n + 1);
  window.mark_done(n);
}

// ---------------------------------------------------------------------
// Helpers.

void ParallelPvalues::State::helper_main(unsigned index) {
  if (limits.pin_threads) pin_this_thread(index);
  Memory m(seed, cache_bytes, &bytes);
  for (;;) {
    Step step;
    {
      Hold hold(lock);
      if (!claim_step(hold, m, step)) return;
    }
    const std::int64_t start = now_ns();
    if (step.team) {
      run_team_member(m, index);
      Tallies::add(tally.team_ns, since(start));
    } else if (step.handover) {
      run_handover(m, *step.handover, index);
      Tallies::add(tally.helper_ns, since(start));
    } else if (step.warm_up != no_record) {
      warm_up(m, step.warm_up);
      Tallies::add(tally.warm_ns, since(start));
    } else {
      produce(*step.lane);
      Tallies::add(tally.snapshot_ns, since(start));
    }
  }
}

// A helper's next step, decided and claimed in one call: the oldest
// handed record still current, else a batch of snapshots if the spine will
// want them, else a warm-up of a record ahead of the spine, else sleep.
// False at the end of the run.
bool ParallelPvalues::State::claim_step(Hold&, Memory& m, Step& step) {
  for (;;) {
    check_mirrors();
    if (stopping || finished) return false;
    tell_awaiting_spine();
    // The spine's next jumps first, then the chain record: every record
    // after it waits for both.
    if (claim_snapshots(limits.chain.snapshots_urgent, step)) return true;
    if (team.open() && team_id != m.last_team) {
      m.last_team = team_id;
      team_joined = team_id;
      team.join();
      m.team_mark = team_mark;
      step.team = true;
      return true;
    }
    while (!queue.empty()) {
      Handover h = std::move(queue.front());
      queue.pop_front();
      queued.store(queue.size(), std::memory_order_relaxed);
      bytes.remove(sizeof(Handover));
      Slot& s = slot(h.record);
      // A roll-back takes out what it drops.
      TP_ASSERT(s.attempt.load(std::memory_order_relaxed) == h.attempt);
      m.trajectory.assign(s.trajectory.begin(), s.trajectory.end());
      step.handover = std::move(h);
      return true;
    }
    if (claim_snapshots(limits.chain.snapshots_ahead, step)) return true;
    if (warm_up_wanted()) {
      Slot& s = slot(warm_next);
      s.warmed = true;
      m.trajectory.assign(s.trajectory.begin(), s.trajectory.end());
      step.warm_up = warm_next++;
      ++warming;
      return true;
    }
    ++idle_helpers;
    idle_now.store(idle_helpers, std::memory_order_relaxed);
    const std::int64_t start = now_ns();
    lock.wait(helper_signal);
    Tallies::add(tally.helper_idle_ns, since(start));
    --idle_helpers;
    idle_now.store(idle_helpers, std::memory_order_relaxed);
  }
}

void ParallelPvalues::State::run_handover(Memory& m, const Handover& h,
                                          unsigned index) {
  Slot& s = slot(h.record);
  const bool simulated = m.sim.prepare(m.trajectory, GatePolicy::automatic);
  TP_ASSERT(simulated);
  m.count();
  m.stream.seek(engine_for(index, h.mark, h.offset), h.offset);
  SimulationProgress progress = h.progress;
  const bool ended = m.sim.run(
      m.stream, progress, max_simulations, max_hits,
      [&](const SimulationProgress&) {
        return s.attempt.load(std::memory_order_relaxed) != h.attempt ||
               stop_now.load(std::memory_order_relaxed);
      });
  Tallies::add(tally.helper_simulations,
               static_cast<std::uint64_t>(progress.simulations -
                                          h.progress.simulations));
  {
    Hold hold(lock);
    const bool current =
        ended && s.attempt.load(std::memory_order_relaxed) == h.attempt;
    if (current) {
      TP_ASSERT(s.out);
      s.out = false;
      --outstanding;
      outstanding_samples -= h.samples;
      handed_samples_now.store(outstanding_samples, std::memory_order_relaxed);
      s.pvalue = monte_carlo_pvalue(progress.hits, progress.simulations);
      s.words = static_cast<std::uint64_t>(progress.simulations) *
                m.sim.plan.words_per_simulation;
      // Before the record is final: the records after it are not.
      if (progress.simulations < max_simulations) roll_back(h.record, m);
      window.mark_done(h.record);
      if (spine_waiting && (outstanding == 0 || pending.record != no_record))
        wake_one(wake_spine);
    } else {
      // A roll-back (or the end) counted it out already.
      Tallies::add(tally.dropped);
    }
    tell_awaiting_spine();
  }
  m.after_record(limits.kept_plan_bytes);
}

// Whether a record ahead of the spine, not far, short enough, is still to
// be warmed up; warm_next is then that record.
bool ParallelPvalues::State::warm_up_wanted() {
  if (alone || workers < limits.chain.warm_workers ||
      limits.chain.warm_simulations <= 0)
    return false;
  warm_next = std::max(warm_next, spine_at + (awaiting_warm_up ? 0 : 1));
  // Warm-ups cost helpers' time, which slows the spine's processor too on
  // a machine whose cores share their clock and memory. Where few records
  // turn out foretold (a table of records that stop early), only one in
  // warm_sample_every is warmed up, enough to see when that changes.
  const bool telling =
      warmed_count < limits.chain.warm_trial ||
      foretold_count * limits.chain.warm_useful >= warmed_count;
  while (warm_next < window.submitted() &&
         warm_next <= spine_at + limits.chain.warm_ahead) {
    const Slot& s = slot(warm_next);
    if (!s.warmed && s.trajectory.size() <= limits.chain.warm_samples &&
        (telling || warm_next % limits.chain.warm_sample_every == 0))
      return true;
    ++warm_next;
  }
  return false;
}

// Simulations of record n at whatever words the helper's stream is at,
// only to see how often they hit.
void ParallelPvalues::State::warm_up(Memory& m, std::uint64_t n) {
  const bool simulated = m.sim.prepare(m.trajectory, GatePolicy::automatic);
  bool full = false;
  if (simulated && max_simulations > 0) {
    m.count();
    SimulationProgress progress;
    const auto simulations = static_cast<std::int32_t>(
        std::min<std::int64_t>(limits.chain.warm_simulations, max_simulations));
    m.sim.run(m.stream, progress, simulations, max_hits,
              [](const SimulationProgress&) { return false; });
    Tallies::add(tally.warm_simulations,
                 static_cast<std::uint64_t>(progress.simulations));
    // The record's own simulations would all be still to come.
    full = progress.simulations == simulations &&
           probably_full(progress.hits, progress.simulations,
                         progress.simulations + max_simulations, max_hits,
                         progress.simulations);
  }
  const std::uint64_t words = m.sim.plan.words_per_simulation;
  m.after_record(limits.kept_plan_bytes);
  const Hold hold(lock);
  --warming;
  ++warmed_count;
  tell_awaiting_spine();
  if (!window.holds(n)) return;
  Slot& s = slot(n);
  s.warm_done = true;
  if (!full) return;
  ++foretold_count;
  s.foretold = true;
  s.words_per_simulation = words;
}

// Whether the spine will want snapshots not made yet: up to
// snapshots_ahead words past it.
bool ParallelPvalues::State::snapshots_wanted(std::uint64_t ahead) const {
  // A spine that has not handed a record over lately will not jump soon:
  // snapshots would be helpers' time lost (and the spine's, on a machine
  // whose cores share their clock). Its first jump after a while discards.
  // Nor will a spine that runs alone, whatever it handed over before.
  const std::uint64_t handed = last_handed.load(std::memory_order_relaxed);
  if (alone || handed == no_record ||
      spine_at_now.load(std::memory_order_relaxed) >
          handed + limits.chain.snapshots_after_handover)
    return false;
  const std::uint64_t made = supply->produced() * supply->spacing();
  return made < spine_offset.load(std::memory_order_relaxed) + ahead &&
         supply->can_produce();
}

bool ParallelPvalues::State::claim_snapshots(std::uint64_t ahead, Step& step) {
  if (!supply || !snapshots_wanted(ahead)) return false;
  const auto lane = supply->claim_lane();
  if (!lane) return false;
  ++producing;
  step.lane = lane;
  return true;
}

void ParallelPvalues::State::produce(std::size_t lane) {
  supply->produce(lane);
  supply->publish(lane);
  Tallies::add(tally.snapshot_batches);
  const Hold hold(lock);
  --producing;
  tell_awaiting_spine();
}

// ---------------------------------------------------------------------
// Shared bookkeeping, under the lock.

// Handed record n stopped after all, `m` the memory that ran it: every
// record after it was started at a wrong offset. Their results and
// hand-overs are dropped, and the spine told to start again after n.
void ParallelPvalues::State::roll_back(std::uint64_t n, const Memory& m) {
  TP_ASSERT(pending.record == no_record || pending.record > n);
  // What runs for them now stops at its next block; what was queued will
  // never run. Both are counted out here.
  for (std::uint64_t j = n + 1; j <= spine_at && j < window.submitted(); ++j) {
    Slot& s = slot(j);
    if (s.out) {
      --outstanding;
      outstanding_samples -= s.trajectory.size();
    }
    window.clear_done(j);
    s.handed = false;
    s.out = false;
    s.attempt.fetch_add(1, std::memory_order_relaxed);
  }
  std::erase_if(queue, [&](const Handover& h) {
    if (h.record <= n) return false;
    bytes.remove(sizeof(Handover));
    Tallies::add(tally.dropped);
    return true;
  });
  queued.store(queue.size(), std::memory_order_relaxed);
  handed_samples_now.store(outstanding_samples, std::memory_order_relaxed);
  pending.record = n;
  pending.mark = m.stream.mark();
  pending.offset = m.stream.offset();
  roll_back_pending.store(true, std::memory_order_relaxed);
  Tallies::add(tally.roll_backs);
}

// Snapshots below the spine and below the records queued for helpers are
// not needed any more: the spine only jumps forward, and a helper reads
// one only for its record's first word. After a roll-back the spine comes
// back to where a handed record stopped, below the mark; it then discards
// until it passes it again, which costs less than a ring held back for
// every record still with a helper.
void ParallelPvalues::State::update_low_mark() {
  if (!supply) return;
  std::uint64_t low = spine_offset.load(std::memory_order_relaxed);
  if (!queue.empty()) low = std::min(low, queue.front().offset);
  supply->release_below(low);
}

// The run's last record is done and nothing is outstanding.
void ParallelPvalues::State::end_if_done() {
  TP_ASSERT(queue.empty() && outstanding == 0 &&
            window.frontier() == window.submitted());
  finished = true;
  wake_all(wake_helper | wake_result);
}

// ---------------------------------------------------------------------

ParallelPvalues::ParallelPvalues(Engine::result_type seed, unsigned workers,
                                 std::int32_t max_simulations,
                                 std::int32_t max_hits, const Limits& limits)
    : state_(std::make_unique<State>(seed, workers, max_simulations, max_hits,
                                     limits)) {
  State& s = *state_;
  s.spine_thread = std::thread([&s] { s.spine_main(); });
}

ParallelPvalues::~ParallelPvalues() {
  abort();
  // The spine starts no helper once it has ended.
  state_->spine_thread.join();
  for (std::thread& t : state_->helper_threads) t.join();
}

bool ParallelPvalues::submit(std::string name, Trajectory trajectory) {
  State& s = *state_;
  Hold hold(s.lock);
  // The chain's own bound first: records past the spine (ChainLimits::
  // records_ahead). It only grows as this thread queues, so the window's
  // own wait for room, after it, never undoes it.
  if (!s.stopping && s.window.submitted() - s.spine_at >= s.records_ahead()) {
    Tallies::add(s.tally.ahead_waits);
    s.producer_waiting = true;
    s.lock.wait(room_signal, [&] {
      return s.stopping ||
             s.window.submitted() - s.spine_at < s.records_ahead();
    });
    s.producer_waiting = false;
  }
  Slot* slot = s.stopping
                   ? nullptr
                   : s.window.await_room(trajectory.size() * sizeof(Sample));
  if (slot == nullptr) return false;
  slot->name = std::move(name);
  slot->trajectory = std::move(trajectory);
  slot->handed = false;
  slot->out = false;
  slot->warmed = false;
  slot->warm_done = false;
  slot->foretold = false;
  s.bytes.add(slot->trajectory.size() * sizeof(Sample));
  s.window.publish();
  if (s.spine_waiting) s.wake_one(wake_spine);
  // A helper asleep for want of work warms up the records coming; one
  // awake at it goes on to the next by itself.
  if (s.idle_helpers > 0 && s.warming == 0 && s.warm_up_wanted())
    s.wake_one(wake_helper);
  return true;
}

void ParallelPvalues::close() {
  State& s = *state_;
  const Hold hold(s.lock);
  s.window.close();
  s.wake_one(wake_spine);
}

void ParallelPvalues::abort() {
  State& s = *state_;
  const Hold hold(s.lock);
  s.stopping = true;
  s.stop_now.store(true);
  s.window.abort();
  s.wake_all(wake_spine | wake_helper);
}

bool ParallelPvalues::take(Result& result) {
  State& s = *state_;
  if (s.stop_now.load(std::memory_order_relaxed)) return false;
  // Final records are moved out a run at a time, so that the consumer
  // takes the lock once a run rather than once a record.
  if (s.taken.empty()) {
    Hold hold(s.lock);
    RecordWindow<Slot>::Run run;
    if (s.stopping || !s.window.await_final(run)) return false;
    for (std::uint64_t n = run.begin; n < run.end; ++n) {
      Slot& slot = s.slot(n);
      Result& r = s.taken.emplace_back();
      r.name = std::move(slot.name);
      r.trajectory = std::move(slot.trajectory);
      r.pvalue = slot.pvalue;
      s.words_taken += slot.words;
      s.bytes.remove(r.trajectory.size() * sizeof(Sample));
    }
    s.window.release(run.end);
  }
  result = std::move(s.taken.front());
  s.taken.pop_front();
  return true;
}

std::uint64_t ParallelPvalues::words_consumed() const {
  const Hold hold(state_->lock);
  return state_->words_taken;
}

ParallelPvalues::Counters ParallelPvalues::counters() const {
  const State& s = *state_;
  Counters c;
  s.tally.read(c);
  c.window_full = s.window.room_waits();
  c.lock_held_ns = s.lock.held_ns();
  c.lock_acquisitions = s.lock.acquisitions();
  c.lock_contended = s.lock.contended();
  c.peak_bytes = s.bytes.peak();
  return c;
}

}  // namespace tp
