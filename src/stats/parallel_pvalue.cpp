#include "stats/parallel_pvalue.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "random/draw_kernel.h"
#include "random/word_supply.h"
#include "stats/fast_pvalue.h"
#include "stats/record_plan.h"
#include "stats/term_cache.h"

namespace tp {

namespace {

// Records held at once, and the samples they may hold: the window bounds
// memory, whatever the length of the records.
constexpr std::size_t window_records = 256;
constexpr std::size_t window_samples = std::size_t{1} << 20;
// Plans are built this far ahead of the first record not yet finished, and
// for at most this many samples: a plan holds about 1.5 KiB per sample.
constexpr std::size_t plan_samples = std::size_t{1} << 16;
// Snapshots ahead of the oldest record still in use: 8192 of them cover
// about 20 million words, some 25 records of 40 samples run in full, in
// 20 MiB.
constexpr std::size_t snapshot_capacity = 8192;
// One producer makes some 8 billion words' worth of snapshots a second,
// about what 15 workers read: more workers get more producers, each
// jumping over the others' batches, which pays only for long batches.
constexpr std::size_t workers_per_producer = 6;
constexpr std::size_t max_producers = 3;
constexpr std::size_t single_batch = 256;
constexpr std::size_t shared_batch = 1024;

std::size_t producers_for(unsigned workers) {
  return std::clamp<std::size_t>(
      (workers + workers_per_producer - 1) / workers_per_producer, 1,
      max_producers);
}
// Term caches for the records being simulated, all together.
constexpr std::size_t cache_bytes = std::size_t{64} << 20;
// Chunks: small ones first, so that a record that stops early is decided
// by many workers at once; larger ones once a record is seen to run long.
// A chunk is also never less work than some 20 (early) and 150 (late)
// microseconds, so that handing it to another thread pays.
constexpr std::size_t early_simulations = 256;
constexpr std::size_t early_chunk = 64;
constexpr std::size_t late_chunk = 512;
constexpr std::size_t early_chunk_words = 8192;
constexpr std::size_t late_chunk_words = 65536;
// A record is taken to run all its simulations, and the next one started
// where that leaves the engine, once this many have been scanned and the
// hits seen make the stopping hit improbable.
constexpr std::int64_t speculation_evidence = 256;
// The longest a finished record waits for the consumer to look.
constexpr std::chrono::milliseconds result_poll{2};

struct Chunk {
  enum class State : std::uint8_t { idle, running, done };
  State state = State::idle;
  std::vector<std::uint64_t> hits;  // a bit per simulation
};

struct Slot {
  std::string name;
  Trajectory trajectory;
  std::size_t samples = 0;  // in the trajectory, which take() moves out
  bool plan_counted = false;

  enum class Plan : std::uint8_t { waiting, building, ready };
  Plan plan_state = Plan::waiting;
  RecordPlan plan;

  // Where the record's first word lies: unknown, assumed (every record
  // before it that is not finished runs all its simulations), or proven.
  enum class Offset : std::uint8_t { unknown, assumed, proven };
  Offset offset_state = Offset::unknown;
  std::uint64_t offset = 0;
  std::uint64_t generation = 0;  // changes with the offset

  // Simulation chunks, and the in-order scan of their hits.
  std::size_t small_chunk = 0;
  std::size_t large_chunk = 0;
  std::size_t early_chunks = 0;
  std::vector<Chunk> chunks;
  std::size_t next_idle = 0;  // no idle chunk before it
  std::size_t scanned = 0;    // chunks scanned
  std::int32_t hits = 0;
  std::int64_t simulations = 0;

  bool finished = false;  // at offset; final once the offset is proven
  double pvalue = 0.0;
  std::uint64_t words = 0;

  TermCache* cache = nullptr;
  int running = 0;    // chunks being worked on
  bool huge = false;  // a block's words are too many to have several
  bool taken = false;
  bool warmed = false;  // a warm-up chunk was given out

  std::size_t chunk_start(std::size_t c) const noexcept {
    if (c < early_chunks) return c * small_chunk;
    return early_chunks * small_chunk + (c - early_chunks) * large_chunk;
  }
};

constexpr std::size_t plan_batch = 16;
constexpr std::size_t plan_batch_samples = 4096;

struct Task {
  // A warm-up is a chunk of a record whose offset is not known yet, run at
  // words that are at hand and thrown away: its worth is the terms it puts
  // in the record's term cache, which would otherwise be made on the
  // record's critical path, by its first chunks.
  enum class Kind { none, produce, plan, chunk, warm_up };
  Kind kind = Kind::none;
  Slot* slot = nullptr;
  std::size_t chunk = 0;
  std::uint64_t generation = 0;
  std::uint64_t offset = 0;  // the chunk's first word
  std::size_t lane = 0;      // the producer
  // Hits before the chunk when every chunk before it is scanned, else -1:
  // then the chunk itself may hold the stopping hit, and its worker stops
  // there, as the one-thread run does.
  std::int64_t hits_before = -1;
  // Whether the record's scan so far shows few hits (BlockScratch).
  bool few_hits = false;
  // The records a plan task plans.
  std::array<Slot*, plan_batch> planned{};
  std::size_t plans = 0;
  std::size_t plan_samples = 0;
};

struct WorkerScratch {
  BlockScratch block;
  std::vector<std::uint32_t> words;
  std::vector<double> statistics;
  std::vector<std::uint64_t> hits;
};

// A block of more words than this (only records of thousands of samples
// have one) is worked on by one worker at a time.
constexpr std::size_t huge_block_words = std::size_t{1} << 20;

}  // namespace

struct ParallelPvalues::State {
  State(Engine::result_type seed, unsigned workers_wanted,
        std::int32_t max_sims, std::int32_t hit_limit)
      : max_simulations(std::max(max_sims, 0)),
        max_hits(hit_limit),
        workers(std::max(workers_wanted, 1u)),
        supply(seed, snapshot_capacity,
               producers_for(workers) > 1 ? shared_batch : single_batch,
               producers_for(workers)),
        producing(supply.lanes(), 0),
        cache_limit(workers + 4) {}

  void work();
  // The next task, claimed for the caller; with claim false, only whether
  // there is one (kind none when not).
  Task pick(bool claim = true, Slot* preferred = nullptr);
  Task pick_in_window(bool claim, Slot* preferred);
  enum class Found { none, later, chunk };
  Found chunk_of(Slot& slot, bool claim, Task& task);
  bool can_have_cache(const Slot& slot) const;
  void give_cache(Slot& slot);
  bool warm_up_of(Slot& slot, bool claim, Task& task);
  void simulate(const Task& task, WorkerScratch& scratch);
  std::size_t horizon(const Slot& slot) const;
  void run(const Task& task, WorkerScratch& scratch);
  void complete(const Task& task, WorkerScratch& scratch);
  void plan_ready(Slot& slot);
  void scan(Slot& slot);
  bool runs_in_full(const Slot& slot) const;
  void update_offsets();
  void reset_progress(Slot& slot);
  void recycle();
  std::size_t head_index() const {
    return static_cast<std::size_t>(head - front);
  }

  const std::int32_t max_simulations;
  const std::int32_t max_hits;
  const unsigned workers;

  std::mutex lock;
  std::condition_variable work_ready;
  std::condition_variable result_ready;
  std::condition_variable room_ready;

  std::deque<std::unique_ptr<Slot>> window;
  std::vector<std::unique_ptr<Slot>> spare_slots;
  std::uint64_t front = 0;  // record number of window[0]
  std::uint64_t head = 0;   // record number of the first not taken
  std::size_t samples_held = 0;
  std::size_t samples_planned = 0;
  bool closed = false;
  bool stopping = false;

  unsigned idle_workers = 0;
  std::size_t unplanned = 0;  // records submitted whose plan is not started
  static constexpr std::size_t plans_per_wake = 16;
  // Wakes a waiting worker when there is work for it. Each worker that
  // claims a task calls this again, so new work wakes as many workers as
  // it has tasks, one after another, and none in vain: waking a thread
  // costs more than many a task.
  void wake_one() {
    if (idle_workers > 0 && pick(false).kind != Task::Kind::none)
      work_ready.notify_one();
  }
  bool ready(std::size_t i) const {
    return i < window.size() && window[i]->finished &&
           window[i]->offset_state == Slot::Offset::proven;
  }
  // Wakes the consumer once a run of records is ready to be taken; it also
  // looks by itself every result_poll, so that a record is never held back
  // longer, while a run of quick records costs one wake, not one each.
  // Sooner when the producer waits for the room that taking makes.
  void offer_result() {
    if (ready(head_index()) &&
        (submit_waiting || closed || ready(head_index() + ready_run - 1)))
      result_ready.notify_one();
  }
  bool submit_waiting = false;
  static constexpr std::size_t ready_run = 64;

  WordSupply supply;
  std::vector<std::uint8_t> producing;  // per lane
  std::multiset<std::uint64_t> running_offsets;
  bool huge_running = false;

  const std::size_t cache_limit;
  std::size_t caches_made = 0;
  std::vector<std::unique_ptr<TermCache>> caches;
  std::vector<TermCache*> spare_caches;

  std::uint64_t words_taken = 0;
  std::vector<std::thread> threads;
};

unsigned available_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
  }
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

ParallelPvalues::ParallelPvalues(Engine::result_type seed, unsigned workers,
                                 std::int32_t max_simulations,
                                 std::int32_t max_hits)
    : state_(
          std::make_unique<State>(seed, workers, max_simulations, max_hits)) {
  for (unsigned i = 0; i < state_->workers; ++i)
    state_->threads.emplace_back([s = state_.get()] { s->work(); });
}

ParallelPvalues::~ParallelPvalues() {
  abort();
  for (std::thread& t : state_->threads) t.join();
}

bool ParallelPvalues::submit(std::string name, Trajectory trajectory) {
  State& s = *state_;
  std::unique_lock<std::mutex> hold(s.lock);
  const auto room = [&] {
    return s.stopping || s.window.empty() ||
           (s.window.size() < window_records &&
            s.samples_held + trajectory.size() <= window_samples);
  };
  if (!room()) {
    s.submit_waiting = true;
    s.offer_result();
    s.room_ready.wait(hold, room);
    s.submit_waiting = false;
  }
  if (s.stopping) return false;
  std::unique_ptr<Slot> slot;
  if (!s.spare_slots.empty()) {
    slot = std::move(s.spare_slots.back());
    s.spare_slots.pop_back();
  } else {
    slot = std::make_unique<Slot>();
  }
  slot->name = std::move(name);
  slot->trajectory = std::move(trajectory);
  slot->plan_state = Slot::Plan::waiting;
  slot->offset_state = Slot::Offset::unknown;
  slot->offset = 0;
  slot->chunks.clear();
  slot->next_idle = slot->scanned = 0;
  slot->hits = 0;
  slot->simulations = 0;
  slot->finished = false;
  slot->cache = nullptr;
  slot->running = 0;
  slot->taken = false;
  slot->warmed = false;
  slot->huge = false;
  slot->samples = slot->trajectory.size();
  slot->plan_counted = false;
  s.samples_held += slot->samples;
  s.window.push_back(std::move(slot));
  ++s.unplanned;
  // A busy worker plans the next records itself when it gets to them;
  // waking another pays only for a worker with nothing to do, or for many.
  if (s.idle_workers == s.workers || s.unplanned >= State::plans_per_wake)
    s.wake_one();
  return true;
}

void ParallelPvalues::close() {
  State& s = *state_;
  const std::lock_guard<std::mutex> hold(s.lock);
  s.closed = true;
  s.result_ready.notify_all();
}

void ParallelPvalues::abort() {
  State& s = *state_;
  const std::lock_guard<std::mutex> hold(s.lock);
  s.stopping = true;
  s.work_ready.notify_all();
  s.result_ready.notify_all();
  s.room_ready.notify_all();
}

bool ParallelPvalues::take(Result& result) {
  State& s = *state_;
  std::unique_lock<std::mutex> hold(s.lock);
  Slot* slot = nullptr;
  const auto can_take = [&] {
    if (s.stopping) return true;
    const std::size_t i = s.head_index();
    if (i >= s.window.size()) return s.closed;
    slot = s.window[i].get();
    return s.ready(i);
  };
  while (!can_take()) s.result_ready.wait_for(hold, result_poll);
  if (s.stopping || s.head_index() >= s.window.size()) return false;
  result.name = std::move(slot->name);
  result.trajectory = std::move(slot->trajectory);
  result.pvalue = slot->pvalue;
  slot->taken = true;
  s.words_taken += slot->words;
  ++s.head;
  s.recycle();
  // The producer waits for a window that is full; wake it once there is
  // room for a good many records, not for each.
  if (s.window.empty() || (s.window.size() <= window_records * 3 / 4 &&
                           s.samples_held <= window_samples * 3 / 4))
    s.room_ready.notify_one();
  s.wake_one();
  return true;
}

std::uint64_t ParallelPvalues::words_consumed() const {
  const std::lock_guard<std::mutex> hold(state_->lock);
  return state_->words_taken;
}

void ParallelPvalues::State::work() {
  WorkerScratch scratch;
  Slot* last = nullptr;  // the record of the last chunk
  std::unique_lock<std::mutex> hold(lock);
  for (;;) {
    if (stopping) return;
    const Task task = pick(true, last);
    if (task.kind == Task::Kind::none) {
      ++idle_workers;
      work_ready.wait(hold);
      --idle_workers;
      continue;
    }
    wake_one();
    hold.unlock();
    run(task, scratch);
    if (task.kind == Task::Kind::chunk) last = task.slot;
    hold.lock();
    complete(task, scratch);
  }
}

Task ParallelPvalues::State::pick(bool claim, Slot* preferred) {
  Task task;
  // Snapshots first: chunks wait for them, and one batch is quick.
  for (std::size_t k = 0; k < supply.lanes(); ++k) {
    if (producing[k] || !supply.can_produce(k)) continue;
    if (!claim) return {Task::Kind::produce};
    producing[k] = 1;
    task.kind = Task::Kind::produce;
    task.lane = k;
    return task;
  }
  // Only chunks that are likely to count: work past a record's probable
  // stop would be thrown away, and on a busy machine it would take the
  // processors from work that counts.
  return pick_in_window(claim, preferred);
}

// Chunks a record probably needs: as many again as the hits seen so far
// suggest it takes to reach the stopping hit, and a little more.
std::size_t ParallelPvalues::State::horizon(const Slot& slot) const {
  const double needed = static_cast<double>(max_hits + 1 - slot.hits);
  const double rate = static_cast<double>(slot.hits + 1) /
                      static_cast<double>(slot.simulations + 1);
  const double more = 1.5 * needed / rate + 128.0;
  return static_cast<std::size_t>(
      std::min(static_cast<double>(slot.simulations) + more,
               static_cast<double>(max_simulations)));
}

// The earliest records first: their plans, then their chunks.
Task ParallelPvalues::State::pick_in_window(bool claim, Slot* preferred) {
  Task task;
  // The record a worker simulated last first: its tables and term cache
  // are in that worker's caches, and bringing them to another core costs
  // as much as a small chunk.
  if (preferred != nullptr && !preferred->taken &&
      chunk_of(*preferred, claim, task) == Found::chunk)
    return task;
  const std::size_t ahead = 2 * static_cast<std::size_t>(workers) + 8;
  std::size_t unfinished = 0;
  bool unknown_seen = false;  // a record whose offset is not known
  for (std::size_t i = head_index(); i < window.size(); ++i) {
    Slot& slot = *window[i];
    if (!slot.finished && ++unfinished > ahead) break;
    const bool first_unknown =
        !unknown_seen && slot.offset_state == Slot::Offset::unknown;
    if (slot.offset_state == Slot::Offset::unknown) unknown_seen = true;
    if (slot.plan_state == Slot::Plan::waiting) {
      const std::size_t n = slot.trajectory.size();
      if (samples_planned > 0 && samples_planned + n > plan_samples) break;
      if (!claim) return {Task::Kind::plan};
      // Several records a task: one plan is often less work than waking
      // a thread for it.
      task.kind = Task::Kind::plan;
      for (std::size_t j = i; j < window.size() && task.plans < plan_batch;
           ++j) {
        Slot& next = *window[j];
        const std::size_t m = next.trajectory.size();
        if (next.plan_state != Slot::Plan::waiting ||
            (task.plans > 0 && (samples_planned + m > plan_samples ||
                                task.plan_samples + m > plan_batch_samples)))
          break;
        --unplanned;
        next.plan_state = Slot::Plan::building;
        next.plan_counted = true;
        samples_planned += m;
        task.plan_samples += m;
        task.planned[task.plans++] = &next;
      }
      return task;
    }
    switch (chunk_of(slot, claim, task)) {
      case Found::none:
        if (first_unknown && warm_up_of(slot, claim, task)) return task;
        continue;
      case Found::later:
        return task;
      case Found::chunk:
        return task;
    }
  }
  return task;
}

// The next chunk of one record, claimed into `task` when `claim`.
ParallelPvalues::State::Found ParallelPvalues::State::chunk_of(Slot& slot,
                                                               bool claim,
                                                               Task& task) {
  if (slot.plan_state != Slot::Plan::ready || slot.finished ||
      slot.offset_state == Slot::Offset::unknown ||
      slot.plan.outcome != Outcome::simulated)
    return Found::none;
  while (slot.next_idle < slot.chunks.size() &&
         slot.chunks[slot.next_idle].state != Chunk::State::idle)
    ++slot.next_idle;
  if (slot.next_idle == slot.chunks.size()) return Found::none;
  if (slot.chunk_start(slot.next_idle) >= horizon(slot)) return Found::none;
  const std::uint64_t offset = slot.offset + slot.chunk_start(slot.next_idle) *
                                                 slot.plan.words_per_simulation;
  // Later chunks and records lie further on.
  if (WordSupply::snapshot_of(offset) >= supply.produced()) return Found::later;
  if (slot.huge && huge_running) return Found::none;
  if (!can_have_cache(slot)) return Found::none;
  if (!claim) {
    task.kind = Task::Kind::chunk;
    return Found::chunk;
  }
  give_cache(slot);
  slot.chunks[slot.next_idle].state = Chunk::State::running;
  ++slot.running;
  running_offsets.insert(offset);
  if (slot.huge) huge_running = true;
  task.kind = Task::Kind::chunk;
  task.slot = &slot;
  task.chunk = slot.next_idle;
  task.generation = slot.generation;
  task.offset = offset;
  task.hits_before = slot.next_idle == slot.scanned ? slot.hits : -1;
  task.few_hits = few_hits_so_far(slot.simulations, slot.hits);
  ++slot.next_idle;
  return Found::chunk;
}

bool ParallelPvalues::State::can_have_cache(const Slot& slot) const {
  return slot.cache != nullptr || !spare_caches.empty() ||
         caches_made < cache_limit;
}

void ParallelPvalues::State::give_cache(Slot& slot) {
  if (slot.cache != nullptr) return;
  if (spare_caches.empty()) {
    caches.push_back(std::make_unique<TermCache>(cache_bytes / cache_limit));
    spare_caches.push_back(caches.back().get());
    ++caches_made;
  }
  slot.cache = spare_caches.back();
  spare_caches.pop_back();
  slot.cache->reset(slot.plan);
}

// Once for the first record whose offset waits on the records before it,
// when its plan is ready: its first chunk at the lowest offset the supply
// still holds. Only that record, and never with the last free term cache:
// a record whose offset is known must always find one, or the run would
// wait for records that can only finish after it.
bool ParallelPvalues::State::warm_up_of(Slot& slot, bool claim, Task& task) {
  const std::size_t free_caches =
      spare_caches.size() + (cache_limit - caches_made);
  if (slot.warmed || slot.plan_state != Slot::Plan::ready || slot.finished ||
      slot.offset_state != Slot::Offset::unknown ||
      slot.plan.outcome != Outcome::simulated || slot.huge ||
      (slot.cache == nullptr && free_caches < 2) ||
      WordSupply::snapshot_of(supply.low_mark()) >= supply.produced())
    return false;
  task.kind = Task::Kind::warm_up;
  if (!claim) return true;
  give_cache(slot);
  slot.warmed = true;
  ++slot.running;
  task.offset = supply.low_mark();
  running_offsets.insert(task.offset);
  task.slot = &slot;
  task.chunk = 0;
  task.generation = slot.generation;
  task.hits_before = -1;
  task.few_hits = false;
  return true;
}

void ParallelPvalues::State::run(const Task& task, WorkerScratch& scratch) {
  switch (task.kind) {
    case Task::Kind::none:
      return;
    case Task::Kind::produce:
      supply.produce(task.lane);
      return;
    case Task::Kind::plan:
      for (std::size_t j = 0; j < task.plans; ++j)
        task.planned[j]->plan.build(task.planned[j]->trajectory);
      return;
    case Task::Kind::chunk:
    case Task::Kind::warm_up:
      simulate(task, scratch);
      return;
  }
}

void ParallelPvalues::State::simulate(const Task& task,
                                      WorkerScratch& scratch) {
  const Slot& slot = *task.slot;
  const RecordPlan& plan = slot.plan;
  const std::size_t start = slot.chunk_start(task.chunk);
  const std::size_t size = std::min(
      task.chunk < slot.early_chunks ? slot.small_chunk : slot.large_chunk,
      static_cast<std::size_t>(max_simulations) - start);
  const std::size_t blocks = (size + plan.block - 1) / plan.block;
  const std::size_t span =
      plan.block * static_cast<std::size_t>(plan.words_per_simulation);
  const std::size_t n = block_words(plan);
  // Blocks are drawn one after another from one engine; the kernel's
  // few words past a block are the next block's first.
  Engine engine = supply.engine_at(task.offset);
  scratch.words.resize(n);
  engine.generate(scratch.words.data(), n);
  scratch.block.prepare(plan);
  scratch.block.few_hits = task.few_hits;
  scratch.statistics.resize(plan.block);
  scratch.hits.assign((size + 63) / 64, 0);
  std::int64_t hits = task.hits_before;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (task.hits_before >= 0 && hits > max_hits) break;
    if (b > 0) {
      std::memmove(scratch.words.data(), scratch.words.data() + span,
                   (n - span) * sizeof(std::uint32_t));
      engine.generate(scratch.words.data() + (n - span), span);
    }
    score_block(plan, *slot.cache, scratch.block, scratch.words.data(),
                scratch.statistics.data());
    for (std::size_t q = 0; q < plan.block; ++q) {
      const std::size_t s = b * plan.block + q;
      if (s < size && is_hit(scratch.statistics[q], plan.observed_statistic)) {
        scratch.hits[s / 64] |= std::uint64_t{1} << (s % 64);
        ++hits;
      }
    }
  }
}

void ParallelPvalues::State::complete(const Task& task,
                                      WorkerScratch& scratch) {
  switch (task.kind) {
    case Task::Kind::none:
      return;
    case Task::Kind::produce:
      producing[task.lane] = 0;
      supply.publish(task.lane);
      return;
    case Task::Kind::plan:
      for (std::size_t j = 0; j < task.plans; ++j) plan_ready(*task.planned[j]);
      update_offsets();
      offer_result();
      return;
    case Task::Kind::warm_up: {
      Slot& slot = *task.slot;
      --slot.running;
      running_offsets.erase(running_offsets.find(task.offset));
      recycle();
      return;
    }
    case Task::Kind::chunk: {
      Slot& slot = *task.slot;
      --slot.running;
      running_offsets.erase(running_offsets.find(task.offset));
      if (slot.huge) huge_running = false;
      if (task.generation == slot.generation) {
        slot.chunks[task.chunk].state = Chunk::State::done;
        slot.chunks[task.chunk].hits.swap(scratch.hits);
        const bool was_finished = slot.finished;
        const bool was_long = runs_in_full(slot);
        scan(slot);
        if (slot.finished != was_finished || runs_in_full(slot) != was_long) {
          update_offsets();
          offer_result();
        }
      }
      recycle();
      return;
    }
  }
}

void ParallelPvalues::State::plan_ready(Slot& slot) {
  slot.plan_state = Slot::Plan::ready;
  const RecordPlan& plan = slot.plan;
  slot.huge = plan.outcome == Outcome::simulated &&
              block_words(plan) > huge_block_words;
  std::int64_t simulations = 0;
  switch (plan.outcome) {
    case Outcome::constant:
      slot.pvalue = constant_outcome_pvalue(plan.constant_hit, max_simulations,
                                            max_hits, simulations);
      slot.words = 0;
      slot.finished = true;
      return;
    case Outcome::all_hits:
      slot.pvalue =
          constant_outcome_pvalue(true, max_simulations, max_hits, simulations);
      slot.words =
          static_cast<std::uint64_t>(simulations) * plan.words_per_simulation;
      slot.finished = true;
      return;
    case Outcome::simulated:
      break;
  }
  const std::size_t block = plan.block;
  const auto words = static_cast<std::size_t>(plan.words_per_simulation);
  const auto blocks_of = [&](std::size_t at_least, std::size_t least) {
    const std::size_t wanted = std::max(at_least, (least + words - 1) / words);
    return std::max<std::size_t>(1, (wanted + block - 1) / block) * block;
  };
  slot.small_chunk = blocks_of(early_chunk, early_chunk_words);
  slot.large_chunk = blocks_of(late_chunk, late_chunk_words);
  const auto total = static_cast<std::size_t>(max_simulations);
  slot.early_chunks =
      (std::min(total, std::max(early_simulations, slot.small_chunk)) +
       slot.small_chunk - 1) /
      slot.small_chunk;
  std::size_t count = slot.early_chunks;
  const std::size_t early_end = slot.early_chunks * slot.small_chunk;
  if (total > early_end)
    count += (total - early_end + slot.large_chunk - 1) / slot.large_chunk;
  slot.chunks.assign(count, Chunk{});
  reset_progress(slot);
}

void ParallelPvalues::State::reset_progress(Slot& slot) {
  ++slot.generation;
  for (Chunk& c : slot.chunks) c.state = Chunk::State::idle;
  slot.next_idle = 0;
  slot.scanned = 0;
  slot.hits = 0;
  slot.simulations = 0;
  slot.finished = false;
  scan(slot);  // a record without simulations is finished at once
}

void ParallelPvalues::State::scan(Slot& slot) {
  if (slot.finished) return;
  const RecordPlan& plan = slot.plan;
  while (slot.scanned < slot.chunks.size() &&
         slot.chunks[slot.scanned].state == Chunk::State::done) {
    const Chunk& chunk = slot.chunks[slot.scanned];
    const std::size_t start = slot.chunk_start(slot.scanned);
    const std::size_t size = std::min(
        slot.scanned < slot.early_chunks ? slot.small_chunk : slot.large_chunk,
        static_cast<std::size_t>(max_simulations) - start);
    for (std::size_t s = 0; s < size; ++s) {
      ++slot.simulations;
      if (chunk.hits[s / 64] >> (s % 64) & 1) ++slot.hits;
      if (slot.hits > max_hits) {
        slot.finished = true;
        break;
      }
    }
    ++slot.scanned;
    if (slot.finished) break;
  }
  if (slot.scanned == slot.chunks.size()) slot.finished = true;
  if (slot.finished) {
    slot.pvalue = static_cast<double>(slot.hits + 1) /
                  static_cast<double>(slot.simulations + 1);
    slot.words = static_cast<std::uint64_t>(slot.simulations) *
                 plan.words_per_simulation;
  }
}

bool ParallelPvalues::State::runs_in_full(const Slot& slot) const {
  if (slot.finished || slot.simulations < speculation_evidence) return false;
  // The hits still to come if the rate so far (one more, to stay cautious)
  // holds, three standard deviations up, must stay short of the stop.
  const double rate = static_cast<double>(slot.hits + 1) /
                      static_cast<double>(slot.simulations);
  const double expected =
      rate * static_cast<double>(max_simulations - slot.simulations);
  return static_cast<double>(slot.hits) + expected + 3.0 * std::sqrt(expected) <
         static_cast<double>(max_hits) + 1.0;
}

void ParallelPvalues::State::update_offsets() {
  std::uint64_t at = words_taken;
  Slot::Offset state = Slot::Offset::proven;
  for (std::size_t i = head_index(); i < window.size(); ++i) {
    Slot& slot = *window[i];
    const bool fixed = slot.plan_state == Slot::Plan::ready &&
                       slot.plan.outcome != Outcome::simulated;
    if (state == Slot::Offset::unknown) {
      if (slot.offset_state != Slot::Offset::unknown) {
        slot.offset_state = Slot::Offset::unknown;
        if (!fixed && slot.plan_state == Slot::Plan::ready)
          reset_progress(slot);
      }
    } else if (slot.offset_state == Slot::Offset::unknown ||
               slot.offset != at) {
      slot.offset_state = state;
      slot.offset = at;
      if (!fixed && slot.plan_state == Slot::Plan::ready) reset_progress(slot);
    } else {
      slot.offset_state = state;
    }
    // Where the next record starts.
    if (state == Slot::Offset::unknown ||
        slot.plan_state != Slot::Plan::ready) {
      state = Slot::Offset::unknown;
    } else if (slot.finished) {
      at += slot.words;
    } else if (runs_in_full(slot)) {
      at += static_cast<std::uint64_t>(max_simulations) *
            slot.plan.words_per_simulation;
      state = Slot::Offset::assumed;
    } else {
      state = Slot::Offset::unknown;
    }
  }
}

void ParallelPvalues::State::recycle() {
  while (!window.empty() && window.front()->taken &&
         window.front()->running == 0) {
    std::unique_ptr<Slot> slot = std::move(window.front());
    window.pop_front();
    ++front;
    samples_held -= slot->samples;
    if (slot->plan_counted) samples_planned -= slot->samples;
    if (slot->cache != nullptr) spare_caches.push_back(slot->cache);
    slot->cache = nullptr;
    spare_slots.push_back(std::move(slot));
  }
  // No chunk will start below the first one running, nor below the first
  // one the first record not taken may still need.
  std::uint64_t low = words_taken;
  if (head_index() < window.size()) {
    const Slot& slot = *window[head_index()];
    if (slot.plan_state == Slot::Plan::ready && !slot.finished &&
        slot.plan.outcome == Outcome::simulated)
      low += slot.chunk_start(slot.scanned) * slot.plan.words_per_simulation;
  }
  if (!running_offsets.empty()) low = std::min(low, *running_offsets.begin());
  supply.release_below(low);
}

}  // namespace tp
