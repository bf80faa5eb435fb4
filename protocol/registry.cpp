// The table of packet classes and their member lists. One member list per class drives sizing,
// writing and reading, so the three can never disagree on order or width.

#include "protocol/registry.h"

#include <limits>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "protocol/packets.h"

namespace vantrel {
namespace archive_detail {

namespace {

// Widths of the class preamble of the array-of-texts type: tracking flag and class version.
constexpr std::size_t kTextArrayPreamble = 1 + 4;

// --- Visitors over one member each --------------------------------------------------------

// Counts and lengths travel as unsigned 32-bit numbers; a larger one would be cut silently.
void CheckCount(std::size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("array or text too large for the archive");
  }
}

template <class Cells>
constexpr bool kIsIntCells = std::is_same_v<Cells, IntCells>;

// Sizing runs before anything is written, so it is where oversized members are refused.
struct SizeVisitor {
  SizeState* s;
  void operator()(const std::string& v) {
    CheckCount(v.size());
    s->bytes += 4 + v.size();
  }
  void operator()(int32_t) { s->bytes += 4; }
  void operator()(ActionID) { s->bytes += 4; }
  void operator()(ActionType) { s->bytes += 4; }
  void operator()(ErrorCode) { s->bytes += 4; }
  void operator()(float) { s->bytes += 4; }
  void operator()(double) { s->bytes += 8; }
  void operator()(bool) { s->bytes += 1; }
  template <class Cells>
  void Cells32(const Cells& v) {
    CheckCount(v.size());
    s->bytes += 4 + 4 * v.size();
  }
  void operator()(const IntCells& v) { Cells32(v); }
  void operator()(const FloatCells& v) { Cells32(v); }
  // An array that lent cells may stand in for.
  template <class Cells>
  void operator()(const Cells& v, const CLentCells& lent) {
    if (!lent.StandsFor(kIsIntCells<Cells>)) return Cells32(v);
    CheckCount(lent.m_Count);
    s->bytes += 4 + 4 * lent.m_Count;
  }
  void operator()(const std::vector<std::string>& v) {
    CheckCount(v.size());
    if (!s->text_array_seen) s->bytes += kTextArrayPreamble;
    s->text_array_seen = true;
    s->bytes += 4 + 4;  // count, item version
    for (const std::string& text : v) (*this)(text);
  }
};

struct WriteVisitor {
  WriteState* s;
  void operator()(const std::string& v) { s->out.PutText(v); }
  void operator()(int32_t v) { s->out.PutI32(v); }
  void operator()(ActionID v) { s->out.PutI32(v); }
  void operator()(ActionType v) { s->out.PutI32(v); }
  void operator()(ErrorCode v) { s->out.PutI32(v); }
  void operator()(float v) { s->out.PutF32(v); }
  void operator()(double v) { s->out.PutF64(v); }
  void operator()(bool v) { s->out.PutU8(v ? 1 : 0); }
  template <class Cells>
  void Cells32(const Cells& v) {
    s->out.PutU32(static_cast<uint32_t>(v.size()));
    const std::size_t bytes = v.size() * 4;
    if (s->borrowed != nullptr && bytes >= kBorrowMinBytes) {
      s->borrowed->push_back({s->bytes->size(), reinterpret_cast<const char*>(v.data()), bytes});
      return;
    }
    s->out.PutBytes(v.data(), bytes);
  }
  void operator()(const IntCells& v) { Cells32(v); }
  void operator()(const FloatCells& v) { Cells32(v); }
  // Lent runs are borrowed whatever their size: copying them would undo the lending.
  template <class Cells>
  void operator()(const Cells& v, const CLentCells& lent) {
    if (!lent.StandsFor(kIsIntCells<Cells>)) return Cells32(v);
    s->out.PutU32(static_cast<uint32_t>(lent.m_Count));
    if (s->borrowed != nullptr && lent.m_Fill != nullptr && s->fill == nullptr) {
      s->fill = lent.m_Fill;
      s->fill_first = s->borrowed->size();
      s->fill_bytes = lent.m_Count * 4;
    } else {
      lent.FillAll();
    }
    for (const CLentCells::CRun& run : lent.m_Runs) {
      if (run.bytes == 0) continue;
      if (s->borrowed != nullptr) {
        s->borrowed->push_back({s->bytes->size(), run.data, run.bytes});
      } else {
        s->out.PutBytes(run.data, run.bytes);
      }
    }
  }
  void operator()(const std::vector<std::string>& v) {
    if (!s->text_array_seen) {
      s->out.PutU8(0);   // not tracked
      s->out.PutU32(0);  // class version
      s->text_array_seen = true;
    }
    s->out.PutU32(static_cast<uint32_t>(v.size()));
    s->out.PutU32(0);  // item version
    for (const std::string& text : v) s->out.PutText(text);
  }
};

// Stops at the first fault; later members are left as they are.
struct ReadVisitor {
  ReadState* s;
  bool ok = true;

  bool Truncated() { return ok = s->Truncated("archive ends inside the packet's members"); }

  void operator()(std::string& v) {
    if (ok && !s->in.GetText(&v)) Truncated();
  }
  void operator()(int32_t& v) {
    if (ok && !s->in.GetI32(&v)) Truncated();
  }
  template <class Enum>
  void ReadEnum(Enum& v) {
    int32_t raw;
    if (ok && !s->in.GetI32(&raw)) Truncated();
    if (ok) v = static_cast<Enum>(raw);  // every 32-bit value travels unchanged
  }
  void operator()(ActionID& v) { ReadEnum(v); }
  void operator()(ActionType& v) { ReadEnum(v); }
  void operator()(ErrorCode& v) { ReadEnum(v); }
  void operator()(float& v) {
    if (ok && !s->in.GetF32(&v)) Truncated();
  }
  void operator()(double& v) {
    if (ok && !s->in.GetF64(&v)) Truncated();
  }
  void operator()(bool& v) {
    uint8_t raw;
    if (ok && !s->in.GetU8(&raw)) Truncated();
    if (ok) v = raw != 0;
  }
  // Count, then the cells as one block; the count is checked against the bytes left before
  // the array grows, and the new cells are not zeroed first.
  template <class Cells>
  void Cells32(Cells& v) {
    uint32_t count;
    if (!ok) return;
    if (!s->in.GetU32(&count)) return void(Truncated());
    if ((s->library_version == 4 || s->library_version == 5) && !SkipItemVersion()) return;
    const uint64_t bytes = uint64_t{count} * 4;
    if (s->inbound != nullptr && !s->inbound_taken && s->Offset() == s->inbound->at) {
      TakeInbound(v, count);
      return;
    }
    if (bytes > s->in.left()) {
      if (s->probe != nullptr) return Probed(count, kIsIntCells<Cells>);
      ok = s->Fail("cell array count exceeds the bytes left");
      return;
    }
    v.resize(count);
    coding::AdviseHugePages(v.data(), bytes);
    s->in.GetBytes(v.data(), bytes);
  }
  // The array received apart, which stands here in the input: its cells are taken over.
  template <class Cells>
  void TakeInbound(Cells& v, uint32_t count) {
    CInboundCells& cells = *s->inbound;
    if (count != cells.count || kIsIntCells<Cells> != cells.is_int) {
      ok = s->Fail("cell array received apart does not match its count");
      return;
    }
    if constexpr (kIsIntCells<Cells>) {
      v.swap(cells.ints);
    } else {
      v.swap(cells.floats);
    }
    s->inbound_taken = true;
  }
  // Reading the first bytes of an archive: an array whose cells are not all there yet is the one
  // to receive apart when it is large and the archive can hold it; a small one needs more bytes.
  void Probed(uint32_t count, bool is_int) {
    const uint64_t bytes = uint64_t{count} * 4;
    const std::size_t at = s->Offset();
    ok = false;
    if (at + bytes > s->probe_total) {
      s->Fail("cell array count exceeds the bytes left");
    } else if (bytes >= kInboundCellsMinBytes) {
      s->probe->at = at;
      s->probe->count = count;
      s->probe->is_int = is_int;
      s->probe_found = true;
      s->Fail("cell array to receive apart");
    } else {
      s->Truncated("archive ends inside a cell array");
    }
  }
  void operator()(IntCells& v) { Cells32(v); }
  void operator()(FloatCells& v) { Cells32(v); }
  // Cells read from the wire always land in the packet's own array.
  template <class Cells>
  void operator()(Cells& v, CLentCells&) {
    Cells32(v);
  }
  void operator()(std::vector<std::string>& v) {
    if (!ok) return;
    if (!s->text_array_seen) {
      uint8_t tracking;
      uint32_t version;
      if (!s->in.GetU8(&tracking) || !s->in.GetU32(&version)) return void(Truncated());
      if (tracking != 0) {
        ok = s->Fail("array of texts marked as tracked");
        return;
      }
      s->text_array_seen = true;
    }
    uint32_t count;
    if (!s->in.GetU32(&count)) return void(Truncated());
    if (s->library_version > 3 && !SkipItemVersion()) return;
    if (uint64_t{count} * 4 > s->in.left()) {  // every text takes at least its length
      const bool fits = s->probe != nullptr && s->Offset() + uint64_t{count} * 4 <= s->probe_total;
      ok = fits ? s->Truncated("archive ends inside an array of texts")
                : s->Fail("text array count exceeds the bytes left");
      return;
    }
    v.assign(count, std::string());
    for (std::string& text : v) (*this)(text);
  }
  bool SkipItemVersion() {
    uint32_t item_version;
    if (!s->in.GetU32(&item_version)) return Truncated();
    return true;
  }
};

// --- Member lists: own members of each class, in wire order -------------------------------

template <class T>
struct Members;

template <>
struct Members<CVtrPacket> {
  template <class P, class V>
  static void Visit(P& p, V& v) {
    v(p.m_Signature);
    v(p.m_ClientText);
    v(p.m_ActionID);
    v(p.m_ActionType);
    v(p.m_ErrorCode);
  }
};

// Classes that add nothing of their own.
struct NoMembers {
  template <class P, class V>
  static void Visit(P&, V&) {}
};
template <>
struct Members<CVtrPk_GridKill> : NoMembers {};
template <>
struct Members<CVtrPk_PingServer> : NoMembers {};
template <>
struct Members<CVtrPk_TarvellionRetire> : NoMembers {};

template <>
struct Members<CVtrPk_GridDescribe> {
  template <class P, class V>
  static void Visit(P& p, V& v) {
    v(p.m_GridName);
    v(p.m_GrdCellType);
    v(p.m_GrdCountY);
    v(p.m_GrdCountX);
    v(p.m_CoordXLL);
    v(p.m_CoordYLL);
    v(p.m_CellSize);
    v(p.m_StatMin);
    v(p.m_StatMax);
    v(p.m_StatMean);
    v(p.m_StatStdDev);
  }
};

template <>
struct Members<CVtrPk_GridOp> {
  template <class P, class V>
  static void Visit(P& p, V& v) {
    v(p.m_MissingINT);
    v(p.m_MissingFLT);
    v(p.m_GrdDataINT, p.m_GrdLent);
    v(p.m_GrdDataFLT, p.m_GrdLent);
  }
};

template <>
struct Members<CVtrPk_GridCreate> {
  template <class P, class V>
  static void Visit(P& p, V& v) {
    v(p.m_GridName);
    v(p.m_GrdCellType);
    v(p.m_GrdCountY);
    v(p.m_GrdCountX);
    v(p.m_CoordXLL);
    v(p.m_CoordYLL);
    v(p.m_CellSize);
    v(p.m_BlockOnly);
  }
};

template <>
struct Members<CVtrPk_GridCopy> {
  template <class P, class V>
  static void Visit(P& p, V& v) {
    v(p.m_SrcGridName);
    v(p.m_DstGridName);
  }
};

template <>
struct Members<CVtrPk_GridList> {
  template <class P, class V>
  static void Visit(P& p, V& v) {
    v(p.m_Root);
    v(p.m_GridNames);
  }
};

template <>
struct Members<CVtrPk_BlockOp> {
  template <class P, class V>
  static void Visit(P& p, V& v) {
    v(p.m_GridName);
    v(p.m_GrdCellType);
    v(p.m_GrdCountY);
    v(p.m_GrdCountX);
    v(p.m_CoordXLL);
    v(p.m_CoordYLL);
    v(p.m_CellSize);
    v(p.m_BlkMinY);
    v(p.m_BlkMaxX);
    v(p.m_MissingINT);
    v(p.m_MissingFLT);
    v(p.m_Transparency);
    v(p.m_BlkDataINT, p.m_BlkLent);
    v(p.m_BlkDataFLT, p.m_BlkLent);
  }
};

// The window geometry shared by the three access-window packets, after any grid name.
struct WindowMembers {
  template <class P, class V>
  static void Visit(P& p, V& v) {
    v(p.m_GrdCountY);
    v(p.m_GrdCountX);
    v(p.m_CoordXLL);
    v(p.m_CoordYLL);
    v(p.m_CellSize);
    v(p.m_BlockOnly);
  }
};

struct NamedWindowMembers {
  template <class P, class V>
  static void Visit(P& p, V& v) {
    v(p.m_GridName);
    WindowMembers::Visit(p, v);
  }
};
template <>
struct Members<CVtrPk_AccWndGet> : NamedWindowMembers {};
template <>
struct Members<CVtrPk_AccWndSet> : NamedWindowMembers {};
template <>
struct Members<CVtrPk_AccWndMake> : WindowMembers {};

// --- Rows ---------------------------------------------------------------------------------

template <class T>
PacketPtr Create() {
  return std::make_shared<T>();
}

template <class T>
void SizeMembers(const CVtrPacket& p, SizeState* s) {
  SizeVisitor v{s};
  Members<T>::Visit(static_cast<const T&>(p), v);
}

template <class T>
void WriteMembers(const CVtrPacket& p, WriteState* s) {
  WriteVisitor v{s};
  Members<T>::Visit(static_cast<const T&>(p), v);
}

template <class T>
bool ReadMembers(CVtrPacket* p, ReadState* s) {
  ReadVisitor v{s};
  Members<T>::Visit(*static_cast<T*>(p), v);
  return v.ok;
}

template <class T>
PacketClass Row(const char* key, int base) {
  return {key, &typeid(T), base, &Create<T>, &SizeMembers<T>, &WriteMembers<T>, &ReadMembers<T>};
}

// Row numbers of the classes that others derive from in the archive.
constexpr int kDescribeRow = 1;

const std::vector<PacketClass>& Table() {
  static const std::vector<PacketClass> table = {
      Row<CVtrPacket>("vantrel::CVtrPacket", -1),                          // kBaseRow
      Row<CVtrPk_GridDescribe>("vantrel::CVtrPk_GridDescribe", kBaseRow),  // kDescribeRow
      Row<CVtrPk_GridOp>("vantrel::CVtrPk_GridOp", kDescribeRow),
      Row<CVtrPk_GridKill>("vantrel::CVtrPk_GridKill", kDescribeRow),
      Row<CVtrPk_GridCreate>("vantrel::CVtrPk_GridCreate", kBaseRow),
      Row<CVtrPk_GridCopy>("vantrel::CVtrPk_GridCopy", kBaseRow),
      Row<CVtrPk_GridList>("vantrel::CVtrPk_GridList", kBaseRow),
      Row<CVtrPk_BlockOp>("vantrel::CVtrPk_BlockOp", kBaseRow),
      Row<CVtrPk_AccWndGet>("vantrel::CVtrPk_AccWndGet", kBaseRow),
      Row<CVtrPk_AccWndSet>("vantrel::CVtrPk_AccWndSet", kBaseRow),
      Row<CVtrPk_AccWndMake>("vantrel::CVtrPk_AccWndMake", kBaseRow),
      Row<CVtrPk_PingServer>("vantrel::CVtrPk_PingServer", kBaseRow),
      Row<CVtrPk_TarvellionRetire>("vantrel::CVtrPk_TarvellionRetire", kBaseRow),
  };
  return table;
}

// Every request looks its class up twice or more (decoding by key, sizing and writing the
// answer by type), so both lookups are hashed once rather than scanned row by row.
template <class Key, class MakeKey>
std::unordered_map<Key, const PacketClass*> IndexTable(MakeKey make_key) {
  std::unordered_map<Key, const PacketClass*> index;
  for (const PacketClass& row : Table()) index.emplace(make_key(row), &row);
  return index;
}

}  // namespace

const PacketClass& ClassAt(int index) { return Table()[static_cast<std::size_t>(index)]; }

int ClassCount() { return static_cast<int>(Table().size()); }

const PacketClass* FindClassOf(const CVtrPacket& packet) {
  static const auto by_type = IndexTable<std::type_index>(
      [](const PacketClass& row) { return std::type_index(*row.type); });
  const auto found = by_type.find(std::type_index(typeid(packet)));
  return found != by_type.end() ? found->second : nullptr;
}

const PacketClass* FindClassByKey(const std::string& key) {
  static const auto by_key = IndexTable<std::string_view>(
      [](const PacketClass& row) { return std::string_view(row.key); });
  const auto found = by_key.find(key);
  return found != by_key.end() ? found->second : nullptr;
}

}  // namespace archive_detail
}  // namespace vantrel
