// Helper for the Python client's tests: lets them compare the Python archive codec with the
// C++ one byte for byte, in both directions.
//
//   codec_interop encode   prints "NAME HEX" for a fixed table of packets, one of every class
//                          with every member set, plus the empty pointer and an error report
//   codec_interop decode   reads one hexadecimal archive per line on standard input and prints
//                          "OK HEX JSON" (the archive written again by C++, and every member) or
//                          "ERROR MESSAGE" when it does not decode
//
// In the JSON, integers and flags are numbers; texts, floating-point values and cell arrays are
// the hexadecimal of their wire bytes, so that the comparison is exact (NaN, -0.0, any byte).

#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "protocol/archive.h"
#include "protocol/packet.h"
#include "protocol/packets.h"

namespace vantrel {
namespace {

// Gives two lowercase digits per byte, high half first, so byte 0xe4 becomes "e4". The bytes are
// read as unsigned because a negative char would give a negative index into kDigits.
std::string ToHex(const void* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// Accepts both letter cases. An odd length is refused before `out` is touched, but a bad digit
// leaves the bytes read so far in it, so the result is of use only on true. An empty text succeeds
// with no bytes.
bool FromHex(const std::string& text, std::string* out) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = digit(text[i]);
    const int low = digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    // "e4" gives 14 * 16 + 4 = 228, stored as the char with those bits.
    out->push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

// Writes `"name":value` pairs of one JSON object.
class Json {
 public:
  // The comma binds last: the value is streamed first, then the object itself is returned, so
  // calls can be chained.
  Json& Int(const char* name, long long v) { return Key(name) << v, *this; }
  Json& Flag(const char* name, bool v) { return Int(name, v ? 1 : 0); }
  // Hexadecimal digits need no JSON escaping, so quotes, zero bytes and invalid UTF-8 in a text
  // cannot break the output line.
  Json& Text(const char* name, const std::string& v) {
    return Key(name) << '"' << ToHex(v.data(), v.size()) << '"', *this;
  }
  // Copies the float's bytes as they lie in memory, without rounding to decimal. On a
  // little-endian machine 1.0f gives "0000803f".
  Json& F32(const char* name, float v) {
    return Key(name) << '"' << ToHex(&v, sizeof v) << '"', *this;
  }
  Json& F64(const char* name, double v) {
    return Key(name) << '"' << ToHex(&v, sizeof v) << '"', *this;
  }
  // A template because the integer and float arrays differ in type; both have 4-byte elements,
  // hence the size. An empty array becomes an empty string.
  template <class Cells>
  Json& Cells32(const char* name, const Cells& v) {
    return Key(name) << '"' << ToHex(v.data(), v.size() * 4) << '"', *this;
  }
  // Each name is quoted on its own, so an empty list gives [] while a list with one empty name
  // gives [""].
  Json& Texts(const char* name, const std::vector<std::string>& v) {
    std::ostream& os = Key(name) << '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      os << (i ? "," : "") << '"' << ToHex(v[i].data(), v[i].size()) << '"';
    }
    os << ']';
    return *this;
  }
  // Only closes the brace that the first Key call opened, so at least one member must have been
  // written before.
  std::string Done() { return m_Out.str() + "}"; }

 private:
  // The first key opens the object and later ones put a comma before themselves, so no caller has
  // to know whether it comes first. The caller must stream exactly one value after it.
  std::ostream& Key(const char* name) {
    m_Out << (m_First ? "{" : ",") << '"' << name << "\":";
    m_First = false;
    return m_Out;
  }
  std::ostringstream m_Out;
  bool m_First = true;
};

void BaseMembers(const CVtrPacket& p, Json* j) {
  j->Text("m_Signature", p.m_Signature).Text("m_ClientText", p.m_ClientText)
      .Int("m_ActionID", p.m_ActionID).Int("m_ActionType", p.m_ActionType)
      .Int("m_ErrorCode", p.m_ErrorCode);
}

// Takes the base class, so a CVtrPk_GridOp can be passed as it is and adds its own members
// afterwards.
void DescribeMembers(const CVtrPk_GridDescribe& p, Json* j) {
  j->Text("m_GridName", p.m_GridName).Int("m_GrdCellType", p.m_GrdCellType)
      .Int("m_GrdCountY", p.m_GrdCountY).Int("m_GrdCountX", p.m_GrdCountX)
      .F64("m_CoordXLL", p.m_CoordXLL).F64("m_CoordYLL", p.m_CoordYLL)
      .F64("m_CellSize", p.m_CellSize).F64("m_StatMin", p.m_StatMin)
      .F64("m_StatMax", p.m_StatMax).F64("m_StatMean", p.m_StatMean)
      .F64("m_StatStdDev", p.m_StatStdDev);
}

template <class W>
void WindowMembers(const W& p, Json* j) {
  j->Int("m_GrdCountY", p.m_GrdCountY).Int("m_GrdCountX", p.m_GrdCountX)
      .F64("m_CoordXLL", p.m_CoordXLL).F64("m_CoordYLL", p.m_CoordYLL)
      .F64("m_CellSize", p.m_CellSize).Flag("m_BlockOnly", p.m_BlockOnly);
}

// Adds the grid name that CVtrPk_AccWndMake lacks; that class goes to WindowMembers directly.
template <class W>
void AccWndMembers(const W& p, Json* j) {
  j->Text("m_GridName", p.m_GridName);
  WindowMembers(p, j);
}

// The export key and every member of `p`, as JSON; empty when the class is not known here.
std::string Members(const CVtrPacket& p) {
  Json j;
  // Compares the exact class of the object. A CVtrPk_GridOp is also a CVtrPk_GridDescribe, so a
  // dynamic_cast to the base would accept it and lose its cell arrays. The exact match is also
  // what makes the static_casts below valid.
  const std::type_info& t = typeid(p);
  // Each known class goes through this first, so the key comes before the base members and the
  // class's own members follow.
  auto start = [&](const char* key) {
    j.Text("class", key);
    BaseMembers(p, &j);
  };
  if (t == typeid(CVtrPacket)) {
    start("vantrel::CVtrPacket");
  } else if (t == typeid(CVtrPk_GridDescribe) || t == typeid(CVtrPk_GridKill)) {
    start(t == typeid(CVtrPk_GridKill) ? "vantrel::CVtrPk_GridKill"
                                       : "vantrel::CVtrPk_GridDescribe");
    DescribeMembers(static_cast<const CVtrPk_GridDescribe&>(p), &j);
  } else if (t == typeid(CVtrPk_GridOp)) {
    const auto& g = static_cast<const CVtrPk_GridOp&>(p);
    start("vantrel::CVtrPk_GridOp");
    DescribeMembers(g, &j);
    j.Int("m_MissingINT", g.m_MissingINT).F32("m_MissingFLT", g.m_MissingFLT)
        .Cells32("m_GrdDataINT", g.m_GrdDataINT).Cells32("m_GrdDataFLT", g.m_GrdDataFLT);
  } else if (t == typeid(CVtrPk_GridCreate)) {
    const auto& g = static_cast<const CVtrPk_GridCreate&>(p);
    start("vantrel::CVtrPk_GridCreate");
    j.Text("m_GridName", g.m_GridName).Int("m_GrdCellType", g.m_GrdCellType)
        .Int("m_GrdCountY", g.m_GrdCountY).Int("m_GrdCountX", g.m_GrdCountX)
        .F64("m_CoordXLL", g.m_CoordXLL).F64("m_CoordYLL", g.m_CoordYLL)
        .F64("m_CellSize", g.m_CellSize).Flag("m_BlockOnly", g.m_BlockOnly);
  } else if (t == typeid(CVtrPk_GridCopy)) {
    const auto& g = static_cast<const CVtrPk_GridCopy&>(p);
    start("vantrel::CVtrPk_GridCopy");
    j.Text("m_SrcGridName", g.m_SrcGridName).Text("m_DstGridName", g.m_DstGridName);
  } else if (t == typeid(CVtrPk_GridList)) {
    const auto& g = static_cast<const CVtrPk_GridList&>(p);
    start("vantrel::CVtrPk_GridList");
    j.Text("m_Root", g.m_Root).Texts("m_GridNames", g.m_GridNames);
  } else if (t == typeid(CVtrPk_BlockOp)) {
    const auto& b = static_cast<const CVtrPk_BlockOp&>(p);
    start("vantrel::CVtrPk_BlockOp");
    j.Text("m_GridName", b.m_GridName).Int("m_GrdCellType", b.m_GrdCellType)
        .Int("m_GrdCountY", b.m_GrdCountY).Int("m_GrdCountX", b.m_GrdCountX)
        .F64("m_CoordXLL", b.m_CoordXLL).F64("m_CoordYLL", b.m_CoordYLL)
        .F64("m_CellSize", b.m_CellSize).Int("m_BlkMinY", b.m_BlkMinY)
        .Int("m_BlkMaxX", b.m_BlkMaxX).Int("m_MissingINT", b.m_MissingINT)
        .F32("m_MissingFLT", b.m_MissingFLT).Int("m_Transparency", b.m_Transparency)
        .Cells32("m_BlkDataINT", b.m_BlkDataINT).Cells32("m_BlkDataFLT", b.m_BlkDataFLT);
  } else if (t == typeid(CVtrPk_AccWndGet) || t == typeid(CVtrPk_AccWndSet)) {
    // The two classes have the same members but neither is the other, so each needs its own cast
    // before the shared template can read it.
    const bool get = t == typeid(CVtrPk_AccWndGet);
    start(get ? "vantrel::CVtrPk_AccWndGet" : "vantrel::CVtrPk_AccWndSet");
    if (get) {
      AccWndMembers(static_cast<const CVtrPk_AccWndGet&>(p), &j);
    } else {
      AccWndMembers(static_cast<const CVtrPk_AccWndSet&>(p), &j);
    }
  } else if (t == typeid(CVtrPk_AccWndMake)) {
    start("vantrel::CVtrPk_AccWndMake");
    WindowMembers(static_cast<const CVtrPk_AccWndMake&>(p), &j);
  } else if (t == typeid(CVtrPk_PingServer)) {
    start("vantrel::CVtrPk_PingServer");
  } else if (t == typeid(CVtrPk_TarvellionRetire)) {
    start("vantrel::CVtrPk_TarvellionRetire");
  } else {
    // A new packet class must get a branch above, or Decode prints its archive with nothing in the
    // JSON place.
    return "";
  }
  return j.Done();
}

// --- The fixed table: every class, every member set to a value of its own -------------------

template <class T>
std::shared_ptr<T> Request(ActionID id, const char* client_text) {
  auto p = std::make_shared<T>();
  p->m_Signature = g_Signature;
  p->m_ClientText = client_text;
  p->m_ActionID = id;
  p->m_ActionType = atRequest;
  p->m_ErrorCode = ErrNone;
  return p;
}

// These doubles are hard to carry through decimal text: 0.1 has no exact binary form, -0.0 equals
// 0.0 in a comparison, and a NaN is not even equal to itself. Comparing bytes tells them all
// apart.
void FillDescribe(CVtrPk_GridDescribe* p, const char* name) {
  p->m_GridName = name;
  p->m_GrdCellType = 2;
  p->m_GrdCountY = 3;
  p->m_GrdCountX = 4;
  p->m_CoordXLL = -1234.5;
  p->m_CoordYLL = 6789.25;
  p->m_CellSize = 0.1;
  p->m_StatMin = -0.0;
  p->m_StatMax = 1e300;
  p->m_StatMean = std::numeric_limits<double>::quiet_NaN();
  p->m_StatStdDev = -std::numeric_limits<double>::infinity();
}

std::vector<std::pair<std::string, PacketPtr>> Table() {
  std::vector<std::pair<std::string, PacketPtr>> rows;
  // A null pointer is a row too, so the archive of "no packet" is compared like the others.
  rows.emplace_back("empty", nullptr);
  rows.emplace_back("error_report", MakeErrorReport(ErrPackNull));

  auto describe = Request<CVtrPk_GridDescribe>(GridDescribe, "describe");
  // The two escaped bytes are one UTF-8 character, so the text has more bytes than characters and
  // a length counted in characters would be wrong.
  FillDescribe(describe.get(), "dem/n\xc3\xa4me");
  rows.emplace_back("grid_describe", describe);

  auto op = Request<CVtrPk_GridOp>(GridWrite, "op");
  FillDescribe(op.get(), "sub\\grid");
  op->m_ErrorCode = ErrGridBadDimensions;
  op->m_MissingINT = -2147483647;
  op->m_MissingFLT = std::numeric_limits<float>::quiet_NaN();
  // Covers both ends of the int32 range; the float array below adds a negative zero, a NaN, the
  // lowest finite value and infinity.
  op->m_GrdDataINT = {0, -1, 2147483647, -2147483647 - 1, 7};
  op->m_GrdDataFLT = {1.5f, -0.0f, std::numeric_limits<float>::quiet_NaN(),
                      -std::numeric_limits<float>::max(), std::numeric_limits<float>::infinity()};
  rows.emplace_back("grid_op", op);

  auto kill = Request<CVtrPk_GridKill>(GridKill, "");
  FillDescribe(kill.get(), "old");
  // Overrides the atRequest set by Request, so the table holds both action types among the packets
  // of derived classes.
  kill->m_ActionType = atResponse;
  rows.emplace_back("grid_kill", kill);

  auto create = Request<CVtrPk_GridCreate>(GridCreate, "create");
  create->m_GridName = "new";
  create->m_GrdCellType = 1;
  create->m_GrdCountY = 100;
  // A negative count is no usable size, but it shows whether the codec keeps the sign of the
  // field.
  create->m_GrdCountX = -5;
  create->m_CoordXLL = 1.0 / 3;
  // Smaller in magnitude than the least normal double (about 2.2e-308), so it is stored as a
  // subnormal and would turn to zero if those were flushed.
  create->m_CoordYLL = -2.0e-310;
  create->m_CellSize = 25;
  create->m_BlockOnly = true;
  rows.emplace_back("grid_create", create);

  auto copy = Request<CVtrPk_GridCopy>(GridCopy, "copy");
  copy->m_SrcGridName = "a";
  // The explicit length 4 is needed: without it the string would end at the zero byte and hold
  // only two characters. The byte 0xff also makes the name invalid as UTF-8.
  copy->m_DstGridName = std::string("b\xff\x00z", 4);
  rows.emplace_back("grid_copy", copy);

  auto list = Request<CVtrPk_GridList>(GridList, "list");
  list->m_Root = "/data/root";
  list->m_GridNames = {"one", "", "three"};
  rows.emplace_back("grid_list", list);

  // Root and names are left empty, so the zero-length cases of both are covered beside the filled
  // list above.
  auto list_empty = Request<CVtrPk_GridList>(GridList, "");
  rows.emplace_back("grid_list_empty", list_empty);

  auto block = Request<CVtrPk_BlockOp>(BlockWrite, "block");
  block->m_GridName = "blk";
  block->m_GrdCellType = 1;
  block->m_GrdCountY = 2;
  block->m_GrdCountX = 3;
  block->m_CoordXLL = 10.5;
  block->m_CoordYLL = 20.25;
  block->m_CellSize = 2;
  block->m_BlkMinY = 11;
  block->m_BlkMaxX = 22;
  block->m_MissingINT = -9999;
  block->m_MissingFLT = -9999.5f;
  block->m_Transparency = 2;
  // Both arrays are filled, with 6 and 1 cells, so swapping them or sharing one length between
  // them would show in the bytes.
  block->m_BlkDataINT = {1, 2, 3, 4, 5, -9999};
  block->m_BlkDataFLT = {0.25f};
  rows.emplace_back("block_op", block);

  auto get = Request<CVtrPk_AccWndGet>(AccWndGet, "get");
  get->m_GridName = "wnd";
  get->m_GrdCountY = 480;
  get->m_GrdCountX = 640;
  get->m_CoordXLL = 500000;
  // Needs 25 significant bits, one more than a float has, so passing through single precision
  // would lose the .125.
  get->m_CoordYLL = 4100000.125;
  get->m_CellSize = 30;
  get->m_BlockOnly = true;
  rows.emplace_back("acc_wnd_get", get);

  auto set = Request<CVtrPk_AccWndSet>(AccWndSet, "set");
  set->m_GridName = "wnd";
  set->m_GrdCountY = 480;
  set->m_GrdCountX = 640;
  set->m_CoordXLL = 500000;
  set->m_CoordYLL = 4100000.125;
  set->m_CellSize = 30;
  rows.emplace_back("acc_wnd_set", set);

  auto make = Request<CVtrPk_AccWndMake>(AccWndMake, "make");
  make->m_GrdCountY = 7;
  make->m_GrdCountX = 9;
  make->m_CoordXLL = -1;
  make->m_CoordYLL = -2;
  make->m_CellSize = 0.5;
  make->m_BlockOnly = false;
  rows.emplace_back("acc_wnd_make", make);

  rows.emplace_back("ping", Request<CVtrPk_PingServer>(PingServer, ""));
  rows.emplace_back("retire", Request<CVtrPk_TarvellionRetire>(TarvellionRetire, "bye"));
  return rows;
}

// The row names contain no blanks, so the first blank on a line ends the name and the rest is the
// archive.
int Encode() {
  for (const auto& [name, packet] : Table()) {
    const std::string bytes = EncodePacket(packet);
    std::cout << name << ' ' << ToHex(bytes.data(), bytes.size()) << '\n';
  }
  return 0;
}

// Answers the input lines in order and goes on after a bad one, so a reader can pair answers with
// questions by position. Failures are told only by the ERROR text: the exit status is 0 either
// way.
int Decode() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string bytes;
    if (!FromHex(line, &bytes)) {
      std::cout << "ERROR not hexadecimal\n";
      continue;
    }
    // Declared inside the loop, so neither a packet nor an error text is carried over from the
    // line before.
    PacketPtr packet;
    std::string error;
    if (!DecodePacket(bytes.data(), bytes.size(), &packet, &error)) {
      std::cout << "ERROR " << error << '\n';
      continue;
    }
    const std::string again = EncodePacket(packet);
    // An archive of the empty pointer decodes successfully to a null packet, so the pointer is
    // tested before it is dereferenced and the JSON is then null.
    std::cout << "OK " << ToHex(again.data(), again.size()) << ' '
              << (packet ? Members(*packet) : std::string("null")) << '\n';
  }
  return 0;
}

}  // namespace
}  // namespace vantrel

// Accepts exactly one argument. The usage text goes to standard error, which keeps standard output
// for results, and the status 2 tells a wrong call from a finished run.
int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "encode") == 0) return vantrel::Encode();
  if (argc == 2 && std::strcmp(argv[1], "decode") == 0) return vantrel::Decode();
  std::cerr << "usage: codec_interop encode | decode < hex-lines\n";
  return 2;
}
