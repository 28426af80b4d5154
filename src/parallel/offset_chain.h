// Where each record of the window starts in the engine's stream, from what
// is known of the records before it: the chain of offsets.
//
// A record's first word is where the record before it stopped. That is
// proven once every record before it is finished, assumed while some
// record before it is only taken to run all its simulations (bulk), and
// unknown behind a record whose stop is still being looked for. Pure
// functions of the records' progress: the scheduler keeps the progress,
// these say what follows from it.
#pragma once

#include <cstdint>
#include <span>

namespace tp {

enum class Placement : std::uint8_t { proven, assumed, unknown };

struct RecordProgress {
  enum class Kind : std::uint8_t {
    waiting,   // no plan yet: its words are not known
    fixed,     // its words are known without simulating it
    running,   // simulated; its stop is not known yet
    bulk,      // simulated; taken to run all its simulations
    finished,  // simulated; its stop at its current offset is known
  };
  Kind kind = Kind::waiting;
  // fixed and finished: the words it consumed; bulk: the words of all its
  // simulations.
  std::uint64_t words = 0;
};

struct Placed {
  Placement placement = Placement::unknown;
  std::uint64_t offset = 0;  // meaningful unless unknown

  friend bool operator==(const Placed&, const Placed&) = default;
};

// Where the record after one placed at `at` with progress `progress`
// starts.
Placed place_next(Placed at, const RecordProgress& progress) noexcept;

// Every record's place, the first at `start` (proven: where the records
// already taken left the engine).
void place_all(std::uint64_t start, std::span<const RecordProgress> records,
               std::span<Placed> out) noexcept;

// What a record's current activation (the offset its simulations run at,
// if any) must become once the record is placed at `now`.
enum class Activation : std::uint8_t {
  keep,    // its simulations stay valid
  start,   // (re)start them at now.offset
  cancel,  // the offset is unknown again: stop them
};
Activation activation_for(bool active, std::uint64_t active_offset,
                          Placed now) noexcept;

}  // namespace tp
