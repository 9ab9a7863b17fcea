#pragma once
// Bytes that end right before a page that cannot be read, so a reader that
// runs past them ends the test with a fault instead of passing quietly.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

namespace testsupport {

class GuardedBytes {
 public:
  explicit GuardedBytes(size_t size, uint8_t fill = 128) : size_(size) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    data_pages_ = (size + page - 1) / page + 1;
    length_ = (data_pages_ + 1) * page;
    base_ = static_cast<uint8_t*>(mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(base_, MAP_FAILED);
    EXPECT_EQ(mprotect(base_ + data_pages_ * page, page, PROT_NONE), 0);
    start_ = base_ + data_pages_ * page - size;
    std::memset(start_, fill, size);
  }
  ~GuardedBytes() { munmap(base_, length_); }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  uint8_t* data() { return start_; }
  const uint8_t* data() const { return start_; }
  size_t size() const { return size_; }

 private:
  size_t size_, data_pages_ = 0, length_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* start_ = nullptr;
};

}  // namespace testsupport
