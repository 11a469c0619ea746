// The Unix half of the test bridge: each entry unpacks one call's record and
// calls the real function of libfbclient.so.2.
//
// With PATLINK_BRIDGE_HANDLE_SIZE=8 in the environment the bridge plays a
// client with 8-byte handles, as InterBase's 64-bit client has: it writes
// every handle as 8 bytes with a non-zero high half, and refuses any handle
// it did not hand out, so that a program keeping handles in 4-byte slots
// fails visibly instead of by chance.
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <utility>

#include "bridge.h"

namespace {

const bool kWideHandles = [] {
  const char* size = std::getenv("PATLINK_BRIDGE_HANDLE_SIZE");
  return size && std::strcmp(size, "8") == 0;
}();

// The wide handles handed out and the real ones behind them. Attachment,
// transaction and statement handles of the real client may share numbers;
// each wide one is new.
constexpr std::uint64_t kHighHalf = 0xB1D6E00000000000ull;
std::map<std::uint64_t, FB_API_HANDLE> live_handles;
std::uint64_t handed_out = 0;

// One argument as the real function takes it. Handles are translated
// between the program's 8-byte slot and the real client's 4-byte one.
template <typename T>
struct Argument {
  explicit Argument(std::uint64_t word) : value(bridge::FromWord<T>(word)) {}
  bool valid() const { return true; }
  T get() { return value; }
  void Done() {}
  T value;
};

template <>
struct Argument<FB_API_HANDLE*> {
  explicit Argument(std::uint64_t word)
      : slot(reinterpret_cast<std::uint64_t*>(static_cast<std::uintptr_t>(word))) {
    if (!kWideHandles || !slot || *slot == 0) return;
    const auto it = live_handles.find(*slot);
    known = it != live_handles.end();
    if (known) real = before = it->second;
  }
  bool valid() const { return known; }
  FB_API_HANDLE* get() {
    return kWideHandles && slot ? &real : reinterpret_cast<FB_API_HANDLE*>(slot);
  }
  void Done() {
    if (!kWideHandles || !slot || real == before) return;
    live_handles.erase(*slot);
    *slot = 0;
    if (!real) return;
    *slot = kHighHalf | ++handed_out;
    live_handles[*slot] = real;
  }
  std::uint64_t* slot;
  FB_API_HANDLE real = 0;
  FB_API_HANDLE before = 0;
  bool known = true;
};

// The program's transaction existence block, with its database handle slot.
struct WideTeb {
  std::uint64_t* database;
  int tpb_length;
  const char* tpb;
};
struct RealTeb {
  FB_API_HANDLE* database;
  int tpb_length;
  const char* tpb;
};

template <typename R>
void Refuse(ISC_STATUS* status, R& result) {
  status[0] = isc_arg_gds;
  status[1] = isc_bad_db_handle;
  status[2] = isc_arg_end;
  result = static_cast<R>(status[1]);
}

template <typename F, F function>
struct Entry;

template <typename R, typename... A, R (*function)(A...)>
struct Entry<R (*)(A...), function> {
  static_assert(bridge::kPinned<sizeof...(A)>);
  static int Call(void* record) {
    auto* args = static_cast<bridge::Args<sizeof...(A)>*>(record);
    Invoke(args, std::index_sequence_for<A...>{});
    return 0;
  }
  template <std::size_t... I>
  static void Invoke(bridge::Args<sizeof...(A)>* args, std::index_sequence<I...>) {
    std::tuple<Argument<A>...> arguments{Argument<A>(args->word[I])...};
    R result{};
    if (!(std::get<I>(arguments).valid() && ...)) {
      if constexpr (std::is_same_v<std::tuple_element_t<0, std::tuple<A...>>, ISC_STATUS*>)
        Refuse(std::get<0>(arguments).get(), result);
    } else {
      result = function(std::get<I>(arguments).get()...);
      (std::get<I>(arguments).Done(), ...);
    }
    args->result = bridge::Word(result);
  }
};

// isc_start_multiple carries database handles inside its blocks too.
ISC_STATUS StartMultiple(ISC_STATUS* status, FB_API_HANDLE* transaction, short count, void* blocks) {
  if (!kWideHandles) return isc_start_multiple(status, transaction, count, blocks);
  RealTeb real[16];
  FB_API_HANDLE handles[16];
  if (count < 0 || count > 16) {
    ISC_STATUS result;
    Refuse(status, result);
    return result;
  }
  const auto* wide = static_cast<const WideTeb*>(blocks);
  for (short i = 0; i < count; ++i) {
    Argument<FB_API_HANDLE*> database(reinterpret_cast<std::uintptr_t>(wide[i].database));
    if (!database.valid() || !database.slot || *database.slot == 0) {
      ISC_STATUS result;
      Refuse(status, result);
      return result;
    }
    handles[i] = database.real;
    real[i] = {&handles[i], wide[i].tpb_length, wide[i].tpb};
  }
  return isc_start_multiple(status, transaction, count, real);
}

}  // namespace

// The function each call goes to: the real one, but for isc_start_multiple
// whose blocks need translating.
template <auto function>
constexpr auto kImplementation = function;
template <>
constexpr auto kImplementation<&::isc_start_multiple> = &StartMultiple;

#define BRIDGE_ENTRY(name, ret, params, args) \
  &Entry<decltype(&::name), kImplementation<&::name>>::Call,
extern "C" __attribute__((visibility("default"))) int (*const __wine_unix_call_funcs[])(void*) = {
    BRIDGE_CALLS(BRIDGE_ENTRY)};
