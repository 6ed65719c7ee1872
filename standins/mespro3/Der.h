// Small fixed DER encodings of the stand-in: a TLV writer and a bounded reader
// over definite lengths. Only what the envelope and request structures need.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mp3::der {

using Bytes = std::vector<unsigned char>;

// Writes one tag-length-value element with a definite length. Content under 128 bytes gets one
// length byte. Longer content gets 0x80 plus the count of length bytes, followed by those bytes,
// most significant first. Example: 300 bytes of content gives the length bytes 0x82 0x01 0x2C.
inline Bytes Tlv(unsigned char tag, const Bytes& content) {
  Bytes out{tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else {
    Bytes len;
    // Each low byte is inserted at the front, so the length comes out big-endian. The loop stops
    // when v reaches zero, so the length never has a leading zero byte.
    for (size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<unsigned char>(v & 0xFF));
    out.push_back(static_cast<unsigned char>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
// Joins the parts in order with no framing of its own; Seq and Set then wrap the joined bytes in
// one SEQUENCE or SET element.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes Seq(std::initializer_list<Bytes> parts) { return Tlv(0x30, Cat(parts)); }
inline Bytes Set(std::initializer_list<Bytes> parts) { return Tlv(0x31, Cat(parts)); }
// The content is only the low byte of v, so the result is always three bytes: tag, length 1 and
// that byte.
inline Bytes Int(int v) { return Tlv(0x02, Bytes{static_cast<unsigned char>(v)}); }
inline Bytes Octets(const Bytes& v) { return Tlv(0x04, v); }
inline Bytes Null() { return Bytes{0x05, 0x00}; }
// Dotted OID text to its DER.
inline Bytes Oid(const std::string& dotted) {
  // Splits the text on '.' and builds each arc from its decimal digits. The first two arcs are
  // packed as 40*a+b, and every value is then written in base 128. Example: "1.2.840" gives 42
  // (0x2A), then 840 as 0x86 0x48.
  std::vector<unsigned long> arcs;
  unsigned long cur = 0;
  for (char c : dotted) {
    if (c == '.') { arcs.push_back(cur); cur = 0; } else { cur = cur * 10 + static_cast<unsigned long>(c - '0'); }
  }
  arcs.push_back(cur);
  Bytes body;
  auto put = [&](unsigned long v) {
    Bytes tmp{static_cast<unsigned char>(v & 0x7F)};
    // Each higher 7-bit group goes in front with the continuation bit 0x80 set, so only the last
    // byte of a value has that bit clear.
    for (v >>= 7; v; v >>= 7) tmp.insert(tmp.begin(), static_cast<unsigned char>(0x80 | (v & 0x7F)));
    body.insert(body.end(), tmp.begin(), tmp.end());
  };
  // Text with a single arc is written as that one value, with no 40*a+b packing.
  put(arcs.size() > 1 ? arcs[0] * 40 + arcs[1] : arcs[0]);
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return Tlv(0x06, body);
}

// Bounded reader: each Next() yields one element of the current level.
struct Element {
  unsigned char tag = 0;
  const unsigned char* body = nullptr;  // content
  size_t size = 0;
  const unsigned char* whole = nullptr;  // tag, length and content
  size_t wholeSize = 0;
  Bytes Raw() const { return Bytes(whole, whole + wholeSize); }
  Bytes Content() const { return Bytes(body, body + size); }
};
// Walks one level of elements and never descends by itself. To read inside a constructed element,
// build a new Reader from that Element; it covers exactly the element's content.
class Reader {
 public:
  Reader(const unsigned char* p, size_t n) : p_(p), end_(p + n) {}
  explicit Reader(const Element& e) : p_(e.body), end_(e.body + e.size) {}
  bool AtEnd() const { return p_ >= end_; }
  int PeekTag() const { return AtEnd() ? -1 : *p_; }
  // Needs at least a tag byte and a length byte. Long-form lengths may use 1 to sizeof(size_t)
  // bytes, and content that would run past the end fails. On failure, e may be partly filled and
  // the position may have moved past the tag.
  bool Next(Element& e) {
    if (end_ - p_ < 2) return false;
    const unsigned char* start = p_;
    e.tag = *p_++;
    size_t len = *p_++;
    if (len & 0x80) {
      size_t k = len & 0x7F;
      // A length count of zero is the indefinite form, which is refused. More bytes than a size_t
      // holds would overflow len, so they are refused too.
      if (k == 0 || k > sizeof(size_t) || static_cast<size_t>(end_ - p_) < k) return false;
      len = 0;
      for (size_t i = 0; i < k; ++i) len = (len << 8) | *p_++;
    }
    if (static_cast<size_t>(end_ - p_) < len) return false;
    e.body = p_;
    e.size = len;
    p_ += len;
    e.whole = start;
    e.wholeSize = static_cast<size_t>(p_ - start);
    return true;
  }
  // The element is consumed even when its tag differs, so after a false result the reader has
  // still moved on.
  bool Next(Element& e, unsigned char tag) { return Next(e) && e.tag == tag; }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

// DER OID content to dotted text.
inline std::string OidText(const Element& e) {
  std::string out;
  unsigned long v = 0;
  bool first = true;
  for (size_t i = 0; i < e.size; ++i) {
    v = (v << 7) | (e.body[i] & 0x7F);
    if (!(e.body[i] & 0x80)) {
      if (first) {
        unsigned long a = v < 80 ? v / 40 : 2;
        out = std::to_string(a) + "." + std::to_string(v - a * 40);
        first = false;
      } else {
        out += "." + std::to_string(v);
      }
      v = 0;
    }
  }
  return out;
}

}  // namespace mp3::der
