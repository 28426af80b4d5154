// Every bound of the parallel run in one value. The defaults are the
// product's; tests shrink them to reach each back-pressure path on
// purpose (a full window, a full snapshot ring, one term cache, a record
// whose block is "huge") instead of when the timing happens to allow.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tp {

struct Limits {
  // Records held at once, and the samples they may hold together (16
  // bytes each as read). A record longer than window_samples is still
  // taken, alone. What bounds memory whatever the records' length is
  // window_samples with plan_samples below, not the count of records.
  std::size_t window_records = 256;
  std::size_t window_samples = std::size_t{1} << 20;
  // Plans of records not taken yet hold at most this many samples
  // together (a plan holds about 1.7 KiB per sample), or belong to fewer
  // than plan_records_min records: a record longer than the bound is
  // still planned, and the next one with it, so that workers can go on to
  // it while the first ends.
  std::size_t plan_samples = std::size_t{1} << 15;
  std::size_t plan_records_min = 2;
  // Once its record is taken, a plan holding more than this gives its
  // memory back; a smaller one keeps it for the slot's next record.
  std::size_t kept_plan_bytes = std::size_t{128} << 10;

  // Engine snapshots kept (2.5 KiB each), how far apart in state blocks of
  // 624 words, and how many one production step makes. 8192 snapshots 16
  // blocks apart cover some 80 million words, about a hundred records of
  // 40 samples running in full, in 20 MiB that are only touched as the
  // ring fills.
  std::size_t snapshots = 4096;
  std::size_t snapshot_blocks = 16;
  std::size_t snapshot_batch = 64;
  // Snapshots are made before they are needed up to this many words past
  // the chain, so that the chain seldom waits for them while the last ones
  // made at the end of a run are few.
  std::uint64_t snapshots_ahead = std::uint64_t{1} << 22;

  // Term caches (term_cache.h) for the records being simulated and those
  // warmed ahead of the chain, 0 for three per worker and 4 more, and the
  // bytes they may hold together.
  std::size_t term_caches = 0;
  std::size_t term_cache_bytes = std::size_t{64} << 20;

  // Chunks: small ones for a record's first simulations, so that a record
  // that stops early is decided by many workers at once; large ones after.
  // A chunk is never less than the words given, so that handing it to
  // another thread pays.
  std::size_t early_simulations = 1024;
  std::size_t early_chunk = 32;
  std::size_t early_chunk_words = 4096;
  std::size_t late_chunk = 512;
  std::size_t late_chunk_words = 65536;
  // A record whose stop is foretold (by its warm-up) is shared by this
  // many early chunks up to it.
  std::size_t chain_split = 2;
  // A record is taken to run all its simulations, and the next one started
  // where that leaves the engine, once this many have been scanned and the
  // hits seen make the stopping hit improbable.
  std::int64_t speculation_evidence = 256;

  // A block of more words than this (records of thousands of samples) is
  // worked on by one worker at a time: each holds the block's words.
  std::size_t huge_block_words = std::size_t{1} << 20;

  // Simulations of a record run ahead of its offset, at words already at
  // hand, right after its plan is built and while its tables are in the
  // builder's caches: they fill its term cache, and their hits foretell
  // how far it will run (record_run.h: Evidence). Never counted.
  std::size_t warm_simulations = 256;

  // A chunk that blocks a record's scan and was claimed this long ago
  // without being done is run again by an idle worker; the first result
  // published counts. A preempted thread then holds up nobody.
  std::chrono::microseconds rerun_after{300};
};

}  // namespace tp
