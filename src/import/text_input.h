// A text file read through htslib, plain, gzip or bgzip alike: which one
// it is, the first bytes tell, whatever the file is called and whether it
// is a path or a stream.
//
// - Plain text is handed on as it arrives. bgzipped text comes a block at
//   a time (at most 64 KiB of text), as soon as the block is complete;
//   gzip as htslib reads it, which waits for 64 KiB of compressed input or
//   its end.
// - A bgzipped file must end with the BGZF end-of-file block: without it
//   the file was cut short, though it may read as a whole one. A seekable
//   file's is checked before anything is read, a stream's at its end.
// - Compressed data that is cut short or corrupt is bad input, with a
//   message naming the file; a read that fails is not, and leaves its
//   errno.
#pragma once

#include <cstddef>
#include <string>

#include "import/trajectory_import.h"

struct BGZF;
struct hFILE;

namespace tp::import {

// What went wrong in a BGZF stream whose errcode is set: a failed read,
// its errno; data cut short or corrupt, bad input with a message naming
// the file (`name`).
Status compressed_fault(BGZF* bgzf, const std::string& name);

class TextInput {
 public:
  // Takes over `fd`, which it closes; `name` is how messages call the
  // input.
  TextInput(int fd, std::string name);
  ~TextInput();
  TextInput(const TextInput&) = delete;
  TextInput& operator=(const TextInput&) = delete;

  // Why start() or read() failed: bad input ends with a message line
  // ("trajectory_import: error: NAME: ... .", with its line feed), a
  // failed read with its errno and no message.
  struct Failure {
    std::string message;
    int error_number = 0;
  };

  // Tells the format from the first bytes, and checks the end-of-file
  // block of a seekable bgzipped file. False on failure, see failure().
  bool start();

  // A bgzipped file whose end-of-file block start() has checked is
  // decompressed by a second thread from here on, while this one reads
  // (a stream's end-of-file block is only seen when read without threads).
  void decompress_aside();

  // A tp::LineReader source, `input` pointing to a started TextInput:
  // reads up to `size` bytes, returns their number, 0 at the end, or -1
  // with errno set on failure (see failure()).
  static long read(void* input, char* buffer, std::size_t size);

  // Whether read() has bytes to give without reading the file, so that
  // it cannot wait for input.
  bool holds_input() const;

  // After bad input in gzipped data: reads the rest, to see whether the
  // data is damaged, which would explain the bad input (gzip checks a
  // member's CRC and length only at its end, after handing on what it
  // decompressed; BGZF checks each block first). True, with failure()
  // saying what, when it is.
  bool damaged_later();

  const Failure& failure() const { return failure_; }
  bool compressed() const { return bgzf_ != nullptr; }

 private:
  long read_plain(char* buffer, std::size_t size);
  long read_compressed(char* buffer, std::size_t size);
  // Record why reading failed and set errno; return what read() then
  // returns.
  long fail_read(int error_number);
  long fail_data(const char* what);
  long fail_fault();  // after bgzf_errcode is set

  int fd_;           // until htslib has taken it over
  int raw_fd_ = -1;  // what htslib reads, for reading it directly
  std::string name_;
  hFILE* file_ = nullptr;   // while the input is plain
  BGZF* bgzf_ = nullptr;    // once it is compressed; owns the hFILE then
  bool check_end_ = false;  // a bgzipped stream: its last block must be EOF
  Failure failure_;
};

}  // namespace tp::import
