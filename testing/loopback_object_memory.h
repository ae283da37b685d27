#pragma once
// Object data that the test service keeps in memory instead of in files
// (LoopbackOptions::objects_in_memory). A buffer goes back to the pool once
// its last holder lets go (the object went and no reply still sends it)
// and is taken again for a later object, so storing an object writes into
// memory that was faulted in before rather than into fresh pages, as a
// storage server writing into its own warm buffers would.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

namespace sc::testing {

struct ObjectBytes {
  char* data = nullptr;
  std::uint64_t capacity = 0;
  std::uint64_t size = 0;  // bytes held, set by whoever fills it
  [[nodiscard]] std::string_view view() const { return {data, static_cast<std::size_t>(size)}; }
};

class ObjectMemory {
 public:
  ObjectMemory();
  // A buffer of at least `capacity` bytes (size 0): the smallest free one
  // that is large enough, or a new one.
  [[nodiscard]] std::shared_ptr<ObjectBytes> take(std::uint64_t capacity);

 private:
  struct Pool {
    std::mutex mutex;
    std::multimap<std::uint64_t, std::unique_ptr<char[]>> free;  // by capacity
  };
  // Every buffer handed out holds it weakly: one that outlives the pool is
  // freed instead.
  std::shared_ptr<Pool> pool_;
};

}  // namespace sc::testing
