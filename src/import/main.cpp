// trajectory_import: converts the allele counts of a VCF, BCF or sync file
// to the table trajectory_pvalue reads, on standard output. The only code
// that opens the input, touches the standard streams or chooses the exit
// status.
#include <fcntl.h>
#include <htslib/hts.h>
#include <htslib/hts_log.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/processors.h"
#include "import/sync_reader.h"
#include "import/text_input.h"
#include "import/trajectory_import.h"
#include "import/vcf_reader.h"
#include "table/program.h"
#include "table/trajectory_table.h"

namespace {

using tp::exit_bad_input;
using tp::exit_io_error;
using tp::write_all;
using tp::write_message;
using tp::import::error_line;

int fail_output(int error_number) {
  write_message(
      error_line("cannot write the output: " + tp::error_text(error_number)));
  return exit_io_error;
}

int fail_output() { return fail_output(errno); }

int fail_input(int error_number) {
  write_message(
      error_line("cannot read the input: " + tp::error_text(error_number)));
  return exit_io_error;
}

int fail_open(const std::string& path, int error_number) {
  write_message(error_line("cannot open \"" + path +
                           "\": " + tp::error_text(error_number)));
  return exit_bad_input;
}

// htslib writes its messages to stderr itself. stderr is a variable in
// glibc; pointed at a stream of our own, htslib's lines come out worded as
// ours ("trajectory_import: error: htslib: ..."), each when its line feed
// comes, so in order with the messages written to descriptor 2 directly.
struct HtslibLines {
  std::string partial;

  static ssize_t write(void* cookie, const char* data, std::size_t size) {
    auto& self = *static_cast<HtslibLines*>(cookie);
    self.partial.append(data, size);
    std::size_t start = 0;
    for (std::size_t nl;
         (nl = self.partial.find('\n', start)) != std::string::npos;
         start = nl + 1)
      write_message(tp::import::htslib_message(
          std::string_view(self.partial).substr(start, nl - start)));
    self.partial.erase(0, start);
    return static_cast<ssize_t>(size);
  }
};

void reword_htslib_messages() {
  static HtslibLines lines;
  cookie_io_functions_t functions{};
  functions.write = HtslibLines::write;
  FILE* stream = fopencookie(&lines, "w", functions);
  if (stream == nullptr) return;  // htslib's words then stay its own
  (void)std::setvbuf(stream, nullptr, _IONBF, 0);
  stderr = stream;
}

// Records are written as soon as they are read, but not one write each:
// they wait only while more input is already there to be read, and at most
// 64 KiB of them. Before any read that might wait, what waits goes out, so
// a record is never held back for its successor.
class Output {
 public:
  // input_fd: what the reads come from; -1 when it cannot be watched.
  Output(int input_fd, bool input_is_file)
      : input_fd_(input_fd), input_is_file_(input_is_file) {}

  std::string& pending() { return pending_; }

  // Before a read. Returns false, errno set, when writing failed.
  bool before_read() {
    if (pending_.empty()) return true;
    if (pending_.size() < flush_size && input_waiting()) return true;
    return flush();
  }

  // Returns false, errno set, when writing failed.
  bool flush_if_full() { return pending_.size() < flush_size || flush(); }

  bool flush() {
    const bool ok = write_all(1, pending_);
    pending_.clear();
    return ok;
  }

 private:
  static constexpr std::size_t flush_size = 64 * 1024;

  // Whether a read would find input without waiting. A regular file never
  // makes a reader wait.
  bool input_waiting() const {
    if (input_is_file_) return true;
    if (input_fd_ < 0) return false;
    pollfd watched{input_fd_, POLLIN, 0};
    return ::poll(&watched, 1, 0) > 0;
  }

  int input_fd_;
  bool input_is_file_;
  std::string pending_;
};

bool is_regular_file(int fd) {
  struct stat info;
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

// A bad input stops the run after the records before it are out.
int fail(Output& output, const tp::import::Status& status) {
  if (!output.flush()) return fail_output();
  if (status.error_number != 0) return fail_input(status.error_number);
  write_message(status.message);
  return exit_bad_input;
}

// After a complete conversion: the records out, then the warnings and the
// summary.
int finish(Output& output, const tp::import::Tally& tally,
           std::string_view fields) {
  if (!output.flush()) return fail_output();
  write_message(tp::import::summary_lines(tally, fields));
  return 0;
}

// The sync reader's reads: a read that might wait for input first sends
// the records converted so far, so that none waits for its successor. The
// lines already read need no such care, which keeps the writes few.
// The last byte read tells whether the last line has its line feed.
struct SyncSource {
  tp::import::TextInput& input;
  Output& output;
  bool output_failed = false;
  int last_byte = -1;  // none yet
  std::uint64_t bytes = 0;

  static long read(void* context, char* buffer, std::size_t size) {
    auto& source = *static_cast<SyncSource*>(context);
    if (!source.input.holds_input() && !source.output.before_read()) {
      source.output_failed = true;
      return -1;
    }
    const long got = tp::import::TextInput::read(&source.input, buffer, size);
    if (got > 0) {
      source.last_byte = static_cast<unsigned char>(buffer[got - 1]);
      source.bytes += static_cast<std::uint64_t>(got);
    }
    return got;
  }
};

int run_sync(const tp::import::Options& options) {
  int fd = 0;
  if (options.path != "-") {
    fd = ::open(options.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_open(options.path, errno);
    // A directory opens, but only fails at the first read.
    struct stat info;
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
      (void)::close(fd);
      return fail_open(options.path, EISDIR);
    }
  }
  const bool is_file = is_regular_file(fd);
  const std::string name =
      options.path == "-" ? "standard input" : options.path;
  tp::import::TextInput input(fd, name);
  const bool started = input.start();
  // Compressed input comes in blocks: bytes waiting on the descriptor may
  // be less than a block, so they do not say a read would not wait.
  Output output(input.compressed() ? -1 : fd, is_file);
  // A failed read is an I/O error; compressed data cut short or corrupt
  // is bad input, with its own message.
  const auto fail_reading = [&]() {
    if (!output.flush()) return fail_output();
    const tp::import::TextInput::Failure& failure = input.failure();
    if (failure.message.empty()) return fail_input(failure.error_number);
    write_message(failure.message);
    return exit_bad_input;
  };
  if (!started) return fail_reading();
  // Decompressing is a good part of the work; a second thread does it,
  // when there is a processor for it.
  // A second thread only helps with a second processor for it.
  if (tp::available_processors() > 1) input.decompress_aside();

  SyncSource source{input, output};
  tp::LineReader reader(SyncSource::read, &source);
  tp::import::SyncReader sync(options.columns, name);
  std::string_view line;
  std::uint64_t lines_end = 0;  // the bytes of the lines before, line feeds in
  for (;;) {
    const auto status = reader.next(line);
    if (status == tp::LineReader::Status::end) break;
    if (status == tp::LineReader::Status::error) {
      if (!source.output_failed) return fail_reading();
      errno = reader.error_number();
      return fail_output();
    }
    const tp::import::Status converted = sync.convert(line, output.pending());
    if (!converted.ok) {
      // A bad line in compressed data may be garbage that gzip handed on
      // before its check of the member failed.
      if (input.compressed() && input.damaged_later())
        return fail(output, {false, input.failure().message});
      // The line reaches the end of what was read without a line feed
      // only when it is the last.
      if (lines_end + line.size() == source.bytes)
        return fail(output,
                    {false, tp::import::cut_short_error(converted.message)});
      return fail(output, converted);
    }
    lines_end += line.size() + 1;
    if (!output.flush_if_full()) return fail_output();
  }
  sync.finish(output.pending());
  if (source.last_byte >= 0 && source.last_byte != '\n')
    write_message(sync.no_line_feed());
  return finish(output, sync.tally(), {});
}

// Closing a file that was only read cannot lose anything, so its result
// is not looked at.
struct HtsFileCloser {
  void operator()(htsFile* file) const { (void)hts_close(file); }
};
using HtsFilePtr = std::unique_ptr<htsFile, HtsFileCloser>;

int run_vcf(const tp::import::Options& options) {
  const bool from_stdin = options.path == "-";
  // htslib's own words on a failed open repeat ours; on a record it
  // cannot parse they say what is wrong, so they stay on from there.
  const htsLogLevel log_level = hts_get_log_level();
  hts_set_log_level(HTS_LOG_OFF);
  errno = 0;
  const HtsFilePtr file(hts_open(options.path.c_str(), "r"));
  const int open_error = errno;
  hts_set_log_level(log_level);
  // htslib fails to open data it recognises as no format it knows, such
  // as random bytes, a program or an image, with ENOEXEC.
  if (file == nullptr && open_error == ENOEXEC) {
    write_message(
        error_line((from_stdin ? std::string("standard input") : options.path) +
                   " is not a VCF or BCF file"));
    return exit_bad_input;
  }
  if (file == nullptr)
    return from_stdin ? fail_input(open_error)
                      : fail_open(options.path, open_error);

  // A path is opened by htslib, out of sight: unless it is a regular file,
  // every site's records go out before the next read.
  struct stat info;
  const bool is_file = from_stdin ? is_regular_file(0)
                                  : ::stat(options.path.c_str(), &info) == 0 &&
                                        S_ISREG(info.st_mode);
  Output output(from_stdin ? 0 : -1, is_file);
  // Declared after the file, so that it is gone before the file closes.
  tp::import::VcfReader vcf(file.get(),
                            from_stdin ? "standard input" : options.path);
  if (options.skip_bad_sites) vcf.skip_bad_sites();
  tp::import::Status status =
      vcf.start(options.samples, options.counts, output.pending());
  // Decompressing is a fifth of the work of a bgzipped file: a second
  // thread does it while this one parses. Only once start() has checked
  // the end-of-file block: a stream's is only seen when read without
  // threads.
  if (status.ok && !vcf.checks_end() &&
      hts_get_format(file.get())->compression == bgzf &&
      tp::available_processors() > 1)
    (void)hts_set_threads(file.get(), 1);
  for (;;) {
    if (!status.ok) return fail(output, status);
    if (!output.before_read()) return fail_output();
    bool end = false;
    std::string warnings;
    status = vcf.next(output.pending(), warnings, end);
    if (!warnings.empty()) write_message(warnings);
    if (status.ok && end) return finish(output, vcf.tally(), vcf.fields());
  }
}

}  // namespace

int main(int argc, char** argv) {
  reword_htslib_messages();
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const tp::import::OptionsResult parsed = tp::import::parse_options(args);
  if (!parsed.ok) {
    write_message(parsed.message);
    return exit_bad_input;
  }
  const tp::import::Options& options = parsed.options;
  if (options.version) {
    const std::string text = "trajectory_import " TP_VERSION "\n";
    return write_all(1, text) ? 0 : fail_output();
  }
  if (options.help)
    return write_all(1, tp::import::usage_text) ? 0 : fail_output();
  return options.format == tp::import::Format::sync ? run_sync(options)
                                                    : run_vcf(options);
}
