// pool_compare: the whole record-stream filter (TRAJECTORY_PVALUE_STREAMS=
// record: read the table on standard input, give every record its p-value,
// write the lines in input order, one write() a line as soon as it and
// every line before it are done) run on one of three thread pools, so that
// the project's own run can be timed against two general-purpose ones:
//
//   own  tp::RecordRun, as trajectory_pvalue runs it (one thread: the plain
//        loop); workers claim records one at a time from a ring, and a
//        long record's simulations are shared by ranges
//   hts  htslib's hts_tpool: a reading thread dispatches one job a record
//        into an ordered process queue, this thread takes the results in
//        order (hts_tpool_next_result_wait) and writes them
//   tbb  oneTBB's parallel_pipeline: a serial in-order reading filter, a
//        parallel filter that simulates, a serial in-order writing filter
//
// Neither library splits a record: one record is simulated by one thread.
//
//   pool_compare POOL THREADS [BOUND] < table.tsv > annotated.tsv
//
// BOUND is hts's queue size (records dispatched and results held, each) or
// tbb's number of tokens (records in flight); by default the own run's
// window of records. The output is the program's to the byte (seed 42 or
// TRAJECTORY_PVALUE_SEED): check it with
//   TRAJECTORY_PVALUE_STREAMS=record trajectory_pvalue < t.tsv > want.tsv
//   pool_compare hts 8 < t.tsv | cmp - want.tsv
// Pin it to compare pools: taskset -c 0-7 pool_compare tbb 8 < t.tsv.

#include <htslib/thread_pool.h>
#include <malloc.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "random/binomial_sampler.h"
#include "random/record_stream.h"
#include "records/record_run.h"
#include "stats/record_pvalue.h"
#include "table/program.h"
#include "table/trajectory_table.h"

namespace {

constexpr std::int32_t max_simulations = 10000;
constexpr std::int32_t max_hits = 100;
constexpr double surprising_pvalue = 0.05;
constexpr std::int64_t progress_interval = 10000;

constexpr std::string_view usage =
    "Usage: pool_compare own|hts|tbb THREADS [BOUND] < table.tsv\n";

// Counts the records, writes the progress lines and each record's line,
// as trajectory_pvalue does. Called in input order, one call at a time.
class Sink {
 public:
  bool put(double pvalue, std::string_view line) {
    ++processed_;
    if (pvalue <= surprising_pvalue) ++surprising_;
    if (processed_ % progress_interval == 0)
      tp::write_message(tp::format_progress(processed_, surprising_));
    if (tp::write_all(1, line)) return true;
    write_error_ = errno;
    return false;
  }
  int write_error() const { return write_error_; }
  std::string summary() const {
    return tp::format_summary(processed_, surprising_);
  }

 private:
  std::int64_t processed_ = 0;
  std::int64_t surprising_ = 0;
  int write_error_ = 0;
};

struct ReadEnd {
  int status = 0;
  std::string message;
};

// The table's records one at a time, so that a pipeline's reading stage
// can take one a call; line numbers for the parse errors.
class RecordSource {
 public:
  explicit RecordSource(tp::LineReader& reader) : reader_(reader) {}

  // False at the end of the input or at what ends the run there (end()).
  bool next(tp::Record& record) {
    if (done_) return false;
    std::string_view line;
    const auto status = reader_.next(line);
    if (status == tp::LineReader::Status::line) {
      ++line_number_;
      const tp::ParseResult parsed = tp::parse_record(line, record);
      if (parsed.ok) return true;
      end_ = {tp::exit_bad_input, tp::format_parse_error(line_number_, parsed)};
    } else if (status == tp::LineReader::Status::error) {
      end_ = {tp::exit_io_error,
              "pool_compare: error: cannot read the input: " +
                  tp::error_text(reader_.error_number()) + ".\n"};
    }
    done_ = true;
    return false;
  }
  const ReadEnd& end() const { return end_; }

 private:
  tp::LineReader& reader_;
  std::uint64_t line_number_ = 1;
  bool done_ = false;
  ReadEnd end_;
};

// Each record to `take` until the input ends or `take` returns false.
template <class Take>
ReadEnd read_records(RecordSource& source, Take&& take) {
  tp::Record record;
  while (source.next(record))
    if (!take(record)) return {};
  return source.end();
}

// One record of the library pools, from the reading to the writing.
struct Job {
  std::string name;
  tp::Trajectory trajectory;
  std::string line;  // the output line, once simulated
  double pvalue = 0.0;
};

// On whichever thread the pool runs it, in that thread's own memory.
void simulate(std::uint32_t seed, Job& job) {
  static thread_local tp::SimulationContext context;
  static thread_local tp::RecordWords words;
  std::string& text = job.line;
  text.assign(job.name);
  tp::append_samples(text, job.trajectory);
  job.pvalue = tp::record_pvalue(context, words, tp::record_stream(seed, text),
                                 job.trajectory, max_simulations, max_hits);
  // name + bar and p-value + samples + line feed
  std::string samples = text.substr(job.name.size());
  text.resize(job.name.size());
  tp::append_pvalue(text, job.pvalue);
  text.append(samples);
  text.push_back('\n');
}

std::unique_ptr<Job> make_job(const tp::Record& record) {
  auto job = std::make_unique<Job>();
  job->name.assign(record.name);
  job->trajectory = record.trajectory;
  return job;
}

ReadEnd run_own(RecordSource& source, Sink& sink, std::uint32_t seed,
                unsigned threads) {
  if (threads <= 1) {
    tp::SimulationContext context;
    tp::RecordWords words;
    std::string text;
    std::string line;
    return read_records(source, [&](const tp::Record& record) {
      text.assign(record.name);
      tp::append_samples(text, record.trajectory);
      const double pvalue =
          tp::record_pvalue(context, words, tp::record_stream(seed, text),
                            record.trajectory, max_simulations, max_hits);
      line.assign(record.name);
      tp::append_pvalue(line, pvalue);
      line.append(std::string_view(text).substr(record.name.size()));
      line.push_back('\n');
      return sink.put(pvalue, line);
    });
  }
  std::string line;
  // r: the record as the run writes it (its name, samples and p-value).
  tp::RecordRun run(seed, threads, max_simulations, max_hits,
                    [&](const auto& r) {
                      line.assign(r.name);
                      tp::append_pvalue(line, r.pvalue);
                      line.append(r.samples);
                      line.push_back('\n');
                      return sink.put(r.pvalue, line);
                    });
  const ReadEnd end = read_records(source, [&](const tp::Record& record) {
    return run.submit(std::string(record.name), record.trajectory);
  });
  run.finish();
  // What the run did, beside the summary: whether long records were
  // shared, and how often a claim waited for the plans' bound.
  std::string report = "pool_compare: own:";
  run.counters().for_each([&](const char* name, std::uint64_t value,
                              const char* /*what*/) {
    report.append(" ").append(name).append(" ").append(std::to_string(value));
  });
  tp::write_message(report + "\n");
  return end;
}

struct HtsTask {
  std::uint32_t seed;
  Job* job;  // null: the end of the input
};

void* hts_simulate(void* arg) {
  auto* task = static_cast<HtsTask*>(arg);
  if (task->job != nullptr) simulate(task->seed, *task->job);
  Job* job = task->job;
  delete task;
  return job;
}

ReadEnd run_hts(RecordSource& source, Sink& sink, std::uint32_t seed,
                unsigned threads, int bound) {
  hts_tpool* pool = hts_tpool_init(static_cast<int>(threads));
  if (pool == nullptr)
    return {tp::exit_io_error, "pool_compare: error: hts_tpool_init failed\n"};
  // In-order results (in_only 0): next_result_wait hands them back in the
  // order they were dispatched.
  hts_tpool_process* queue = hts_tpool_process_init(pool, bound, 0);
  if (queue == nullptr) {
    hts_tpool_destroy(pool);
    return {tp::exit_io_error,
            "pool_compare: error: hts_tpool_process_init failed\n"};
  }
  // Dispatch blocks once the queue is full, and the workers stop once
  // `bound` results wait: the reading needs a thread of its own while this
  // one takes the results.
  std::atomic<bool> stop{false};
  ReadEnd end;
  std::thread reading([&] {
    end = read_records(source, [&](const tp::Record& record) {
      if (stop.load(std::memory_order_relaxed)) return false;
      auto* task = new HtsTask{seed, make_job(record).release()};
      if (hts_tpool_dispatch(pool, queue, hts_simulate, task) == 0) return true;
      delete task->job;
      delete task;
      return false;
    });
    hts_tpool_dispatch(pool, queue, hts_simulate, new HtsTask{seed, nullptr});
  });
  bool writing = true;
  for (;;) {
    hts_tpool_result* result = hts_tpool_next_result_wait(queue);
    if (result == nullptr) break;
    std::unique_ptr<Job> job(static_cast<Job*>(hts_tpool_result_data(result)));
    hts_tpool_delete_result(result, 0);
    if (!job) break;
    // After a failed write the results are still taken, so that the
    // reading thread, blocked in dispatch, can see the stop.
    if (writing && !sink.put(job->pvalue, job->line)) {
      writing = false;
      stop.store(true, std::memory_order_relaxed);
    }
  }
  reading.join();
  hts_tpool_process_destroy(queue);
  hts_tpool_destroy(pool);
  return end;
}

ReadEnd run_tbb(RecordSource& source, Sink& sink, std::uint32_t seed,
                unsigned threads, int bound) {
  // Read by the reading filter, cleared by the writing one.
  std::atomic<bool> writing{true};
  tp::Record record;  // the reading filter's; it runs one call at a time
  const auto read = [&](tbb::flow_control& control) -> Job* {
    if (writing.load() && source.next(record))
      return make_job(record).release();
    control.stop();
    return nullptr;
  };
  const auto compute = [seed](Job* job) {
    simulate(seed, *job);
    return job;
  };
  const auto write = [&](Job* raw) {
    const std::unique_ptr<Job> job(raw);
    if (writing.load() && !sink.put(job->pvalue, job->line))
      writing.store(false);
  };
  tbb::task_arena arena(static_cast<int>(threads));
  arena.execute([&] {
    tbb::parallel_pipeline(
        static_cast<std::size_t>(bound),
        tbb::make_filter<void, Job*>(tbb::filter_mode::serial_in_order, read) &
            tbb::make_filter<Job*, Job*>(tbb::filter_mode::parallel, compute) &
            tbb::make_filter<Job*, void>(tbb::filter_mode::serial_in_order,
                                         write));
  });
  return writing.load() ? source.end() : ReadEnd{};
}

bool parse_count(std::string_view text, unsigned& value) {
  if (text.empty() || text.size() > 6) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    tp::write_message(usage);
    return tp::exit_io_error;
  }
  const std::string_view pool = argv[1];
  unsigned threads = 0;
  unsigned bound = static_cast<unsigned>(tp::RecordRunLimits{}.window.records);
  if ((pool != "own" && pool != "hts" && pool != "tbb") ||
      !parse_count(argv[2], threads) ||
      (argc == 4 && !parse_count(argv[3], bound))) {
    tp::write_message(usage);
    return tp::exit_io_error;
  }
  std::uint32_t seed = tp::engine_seed;
  if (const char* text = std::getenv("TRAJECTORY_PVALUE_SEED"))
    seed = static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));

  int input_fd = 0;
  tp::LineReader reader(tp::read_fd, &input_fd);
  std::string_view line;
  const auto status = reader.next(line);
  if (status == tp::LineReader::Status::error)
    return tp::fail_input(reader.error_number());
  std::string header(status == tp::LineReader::Status::line ? line : "");
  header.push_back('\n');
  if (!tp::write_all(1, header)) return tp::fail_output(errno);

  // As trajectory_pvalue: large blocks go back to the system when freed,
  // not into the threads' arenas.
  if (threads > 1) mallopt(M_MMAP_THRESHOLD, 256 << 10);
  Sink sink;
  RecordSource source(reader);
  const int bound_int = static_cast<int>(bound);
  const ReadEnd end = pool == "own" ? run_own(source, sink, seed, threads)
                      : pool == "hts"
                          ? run_hts(source, sink, seed, threads, bound_int)
                          : run_tbb(source, sink, seed, threads, bound_int);
  if (sink.write_error() != 0) return tp::fail_output(sink.write_error());
  if (end.status != 0) {
    tp::write_message(end.message);
    return end.status;
  }
  tp::write_message(sink.summary());
  return 0;
}
