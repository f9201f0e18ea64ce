// The Metal platform on macOS: the interface of backend/metal/api.h served
// by Objective-C messages sent through the runtime's C interface, each
// selector looked up once. Built only for Apple targets.
#if defined(__APPLE__)

#include <objc/message.h>
#include <objc/runtime.h>

#include <cstring>

#include "backend/metal/api.h"

extern "C" id MTLCreateSystemDefaultDevice(void);
extern "C" void* objc_autoreleasePoolPush(void);
extern "C" void objc_autoreleasePoolPop(void* pool);

namespace velmarind::backend::metal::api {

namespace {

using NSUInteger = unsigned long;
using NSInteger = long;
constexpr NSUInteger UTF8 = 4;  // NSUTF8StringEncoding

// Three NSUInteger fields in the layout of Metal's size structure, passed by value to the two
// dispatch selectors.
struct MtlSize {
  NSUInteger width, height, depth;
};
// Three NSInteger fields in the layout of the version structure that
// isOperatingSystemAtLeastVersion: takes by value.
struct OsVersion {
  NSInteger major, minor, patch;
};

// Every selector the platform sends, registered once.
struct Selectors {
  SEL name = sel_registerName("name");
  SEL utf8 = sel_registerName("UTF8String");
  SEL new_queue = sel_registerName("newCommandQueue");
  SEL new_object = sel_registerName("new");
  SEL alloc = sel_registerName("alloc");
  SEL init_bytes = sel_registerName("initWithBytes:length:encoding:");
  SEL process_info = sel_registerName("processInfo");
  SEL at_least = sel_registerName("isOperatingSystemAtLeastVersion:");
  SEL set_math_mode = sel_registerName("setMathMode:");
  SEL set_fast_math = sel_registerName("setFastMathEnabled:");
  SEL new_library = sel_registerName("newLibraryWithSource:options:error:");
  SEL new_function = sel_registerName("newFunctionWithName:");
  SEL new_pipeline = sel_registerName("newComputePipelineStateWithFunction:error:");
  SEL new_buffer = sel_registerName("newBufferWithLength:options:");
  SEL contents = sel_registerName("contents");
  SEL length = sel_registerName("length");
  SEL command_buffer = sel_registerName("commandBuffer");
  SEL encoder = sel_registerName("computeCommandEncoder");
  SEL set_pipeline = sel_registerName("setComputePipelineState:");
  SEL set_buffer = sel_registerName("setBuffer:offset:atIndex:");
  SEL set_bytes = sel_registerName("setBytes:length:atIndex:");
  SEL dispatch_groups = sel_registerName("dispatchThreadgroups:threadsPerThreadgroup:");
  SEL dispatch_threads = sel_registerName("dispatchThreads:threadsPerThreadgroup:");
  SEL end_encoding = sel_registerName("endEncoding");
  SEL commit = sel_registerName("commit");
  SEL wait = sel_registerName("waitUntilCompleted");
  SEL status = sel_registerName("status");
  SEL error = sel_registerName("error");
  SEL description = sel_registerName("localizedDescription");
  SEL retain = sel_registerName("retain");
  SEL release = sel_registerName("release");
};
// The function-local static is built on the first call, registering every selector at once; C++
// makes that first construction thread-safe, and later calls only return the reference.
const Selectors& sel() {
  static const Selectors s;
  return s;
}

// objc_msgSend called with the message's own signature.
template <class R, class... A>
R send(id receiver, SEL selector, A... args) {
  // objc_msgSend is cast to a function pointer with the exact argument and return types, so struct
  // arguments such as MtlSize and the BOOL or integer results pass as the receiving method
  // expects; a call with the wrong R or A types is undefined.
  return reinterpret_cast<R (*)(id, SEL, A...)>(objc_msgSend)(receiver, selector, args...);
}

// An owned (retained) object, released with its holder.
class Owned {
 public:
  // Takes over one reference the caller already owns, such as one from a new-, alloc- or
  // Create-style call or one retained by hand; copying is deleted so each reference is released
  // once.
  explicit Owned(id o = nil) : o_(o) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  // Release is sent only for a non-nil object, so an Owned left empty by a failed call does
  // nothing at destruction.
  ~Owned() {
    if (o_ != nil) send<void>(o_, sel().release);
  }
  id get() const noexcept { return o_; }

 private:
  id o_;
};

// An autorelease pool for the calling scope.
struct PoolScope {
  // Objects returned autoreleased during the scope, such as names, errors and command buffers
  // before their retain, are freed when the destructor pops this pool at scope exit.
  void* pool = objc_autoreleasePoolPush();
  ~PoolScope() { objc_autoreleasePoolPop(pool); }
};

std::string text_of(id string) {
  if (string == nil) return {};
  // The UTF8String pointer lives only as long as the string or the enclosing pool, so it is copied
  // into a std::string here; a null pointer gives an empty string.
  const char* s = send<const char*>(string, sel().utf8);
  return s ? std::string(s) : std::string();
}

std::string error_text(id error) {
  // A nil error, as when a failing call left its out-parameter unset, still yields a readable
  // text.
  return error == nil ? std::string("unknown error") : text_of(send<id>(error, sel().description));
}

Owned new_string(std::string_view text) {
  const id raw = send<id>(reinterpret_cast<id>(objc_getClass("NSString")), sel().alloc);
  // The byte length is passed explicitly, so the view need not be NUL-terminated; alloc followed
  // by an init call yields a reference the caller owns, which Owned releases.
  return Owned(send<id>(raw, sel().init_bytes, static_cast<const void*>(text.data()),
                        static_cast<NSUInteger>(text.size()), UTF8));
}

class MacBuffer final : public Buffer {
 public:
  explicit MacBuffer(id b) : b_(b) {}
  // Each call asks the Metal buffer again; the pointer is its CPU-visible storage and the length
  // its size in bytes.
  void* contents() noexcept override { return send<void*>(b_.get(), sel().contents); }
  std::size_t length() const noexcept override { return send<NSUInteger>(b_.get(), sel().length); }
  id get() const noexcept { return b_.get(); }

 private:
  Owned b_;
};

struct MacFunction final : Function {
  explicit MacFunction(id f) : f(f) {}
  Owned f;
};
struct MacPipeline final : Pipeline {
  explicit MacPipeline(id p) : p(p) {}
  Owned p;
};

class MacLibrary final : public Library {
 public:
  explicit MacLibrary(id l) : l_(l) {}
  std::unique_ptr<Function> new_function(std::string_view name) override {
    const PoolScope pool;
    const Owned n = new_string(name);
    const id f = send<id>(l_.get(), sel().new_function, n.get());
    return f == nil ? nullptr : std::make_unique<MacFunction>(f);
  }

 private:
  Owned l_;
};

class MacEncoder final : public ComputeEncoder {
 public:
  explicit MacEncoder(id e) : e_(e) {}
  void set_pipeline(const Pipeline& p) override {
    // The static_cast requires a pipeline made by this platform's MacDevice; a Pipeline from
    // another backend would be misread.
    send<void>(e_.get(), sel().set_pipeline, static_cast<const MacPipeline&>(p).p.get());
  }
  void set_buffer(const std::shared_ptr<Buffer>& b, std::size_t offset, std::uint32_t index) override {
    // The same rule holds for the buffer: it must be a MacBuffer from MacDevice::new_buffer.
    send<void>(e_.get(), sel().set_buffer, static_cast<const MacBuffer&>(*b).get(), static_cast<NSUInteger>(offset),
               static_cast<NSUInteger>(index));
  }
  void set_bytes(const void* data, std::size_t length, std::uint32_t index) override {
    send<void>(e_.get(), sel().set_bytes, data, static_cast<NSUInteger>(length), static_cast<NSUInteger>(index));
  }
  void dispatch_threadgroups(Size3 groups, Size3 threads) override {
    // Size3 components are widened into NSUInteger triples, group counts first and threads per
    // group second.
    send<void>(e_.get(), sel().dispatch_groups, MtlSize{groups.x, groups.y, groups.z},
               MtlSize{threads.x, threads.y, threads.z});
  }
  void dispatch_threads(Size3 grid, Size3 threads) override {
    send<void>(e_.get(), sel().dispatch_threads, MtlSize{grid.x, grid.y, grid.z},
               MtlSize{threads.x, threads.y, threads.z});
  }
  void end_encoding() override { send<void>(e_.get(), sel().end_encoding); }

 private:
  Owned e_;
};

class MacCommandBuffer final : public CommandBuffer {
 public:
  explicit MacCommandBuffer(id cb) : cb_(cb) {}
  std::unique_ptr<ComputeEncoder> compute_encoder() override {
    const PoolScope pool;
    const id e = send<id>(cb_.get(), sel().encoder);
    if (e == nil) return nullptr;
    // computeCommandEncoder returns an autoreleased encoder, so it is retained before the pool
    // pops; the MacEncoder's Owned holds that extra reference and releases it on destruction.
    return std::make_unique<MacEncoder>(send<id>(e, sel().retain));
  }
  void commit() override { send<void>(cb_.get(), sel().commit); }
  void wait_until_completed() override { send<void>(cb_.get(), sel().wait); }
  // The command buffer's status enumeration is returned as its raw integer.
  std::uint64_t status() const override { return send<NSUInteger>(cb_.get(), sel().status); }
  std::optional<std::string> error_text() const override {
    const PoolScope pool;
    const id e = send<id>(cb_.get(), sel().error);
    if (e == nil) return std::nullopt;
    // Qualified because the member's own name hides the free function inside this class; the error
    // object is read while this call's pool is still open.
    return velmarind::backend::metal::api::error_text(e);
  }

 private:
  Owned cb_;
};

class MacQueue final : public CommandQueue {
 public:
  explicit MacQueue(id q) : q_(q) {}
  std::shared_ptr<CommandBuffer> command_buffer() override {
    const PoolScope pool;
    const id cb = send<id>(q_.get(), sel().command_buffer);
    if (cb == nil) return nullptr;
    // commandBuffer likewise returns an autoreleased object, retained here for the
    // MacCommandBuffer to own; a nil buffer becomes a null pointer.
    return std::make_shared<MacCommandBuffer>(send<id>(cb, sel().retain));
  }

 private:
  Owned q_;
};

class MacDevice final : public Device {
 public:
  explicit MacDevice(id d) : d_(d) {}
  std::string name() const override {
    const PoolScope pool;
    return text_of(send<id>(d_.get(), sel().name));
  }
  std::unique_ptr<CommandQueue> new_command_queue() override {
    // newCommandQueue returns an owned reference, so no retain or pool is needed before wrapping
    // it.
    const id q = send<id>(d_.get(), sel().new_queue);
    return q == nil ? nullptr : std::make_unique<MacQueue>(q);
  }
  std::unique_ptr<Library> new_library(std::string_view source, std::string& error) override {
    const PoolScope pool;
    // new gives owned compile options, released when this call returns, after the library is
    // built.
    const Owned options(send<id>(reinterpret_cast<id>(objc_getClass("MTLCompileOptions")), sel().new_object));
    const id info = send<id>(reinterpret_cast<id>(objc_getClass("NSProcessInfo")), sel().process_info);
    // The shared processInfo object is not owned and so is not wrapped; hosts at version 15 or
    // later set the math mode, and older ones instead turn fast math off.
    if (send<BOOL>(info, sel().at_least, OsVersion{15, 0, 0})) {
      send<void>(options.get(), sel().set_math_mode, NSInteger{0});  // safe math
    } else {
      send<void>(options.get(), sel().set_fast_math, static_cast<BOOL>(NO));
    }
    const Owned text = new_string(source);
    id err = nil;
    // On failure the device stores an autoreleased error into err; the pool still open here keeps
    // it readable for error_text below.
    const id library = send<id>(d_.get(), sel().new_library, text.get(), options.get(), &err);
    if (library == nil) {
      // The reason goes to the caller's string and the result is null; on success that string is
      // left untouched.
      error = error_text(err);
      return nullptr;
    }
    return std::make_unique<MacLibrary>(library);
  }
  std::unique_ptr<Pipeline> new_pipeline(const Function& f, std::string& error) override {
    const PoolScope pool;
    id err = nil;
    // f must be a MacFunction from MacLibrary::new_function; err is filled on failure as in
    // new_library.
    const id p = send<id>(d_.get(), sel().new_pipeline, static_cast<const MacFunction&>(f).f.get(), &err);
    if (p == nil) {
      error = error_text(err);
      return nullptr;
    }
    return std::make_unique<MacPipeline>(p);
  }
  std::shared_ptr<Buffer> new_buffer(std::size_t length) override {
    // The length is in bytes, the options word is 0, and a nil result becomes a null pointer.
    const id b = send<id>(d_.get(), sel().new_buffer, static_cast<NSUInteger>(length), NSUInteger{0});
    return b == nil ? nullptr : std::make_shared<MacBuffer>(b);
  }

 private:
  Owned d_;
};

}  // namespace

std::shared_ptr<Device> system_default_device() {
  // A Create-style function returns an owned reference, which MacDevice takes over; nil, when the
  // host offers no Metal device, gives a null pointer.
  const id d = MTLCreateSystemDefaultDevice();
  return d == nil ? nullptr : std::make_shared<MacDevice>(d);
}

}  // namespace velmarind::backend::metal::api

#endif  // __APPLE__
