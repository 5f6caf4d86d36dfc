/*
 * Keeps XML documents as trees of blocks in the VM heap, linked by handles, and converts them from
 * and to text. An element block holds handles of its name, contents, parent, first child, next
 * sibling and first attribute; strings are blocks of their own. Operations check the element's tag
 * first, and most leave a result code in the VM's status block. The parser builds through these
 * same operations and frees its partial tree on failure, while the writer walks a tree into a
 * string. Text enters and leaves through plain strings, text buffers or files, with one parser and
 * one writer behind them all.
 */
#include "iec/library/t5xml.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "iec/library/t5xs.h"
#include "iec/runtime/t5file.h"
#include "iec/runtime/t5heap.h"
#include "iec/runtime/t5vm.h"
#include "iec/runtime/t5vmstr.h"

namespace {

constexpr u32 kElemTag = 0x314C4D58;  // "XML1"
// Block sizes in bytes: seven u32 fields for an element, three for an attribute. A new field needs
// a larger size here, or Get and Put will treat it as out of range.
constexpr u32 kElem = 28, kAttr = 12;
// Byte offsets in an element; offset 0 holds the tag.
enum : u32 { kName = 4, kCont = 8, kChild = 12, kParent = 16, kNext = 20, kAttrs = 24 };
enum : u32 { kANext = 0, kAName = 4, kAValue = 8 };

// The parser builds through the tree operations without their compaction passes:
// it compacts once at its end.
bool g_parsing = false;

// Compaction runs here, at the start of an operation, while the operation holds no locked pointer.
// Callers that compact at their end pass false.
T5Heap* Heap(u8* db, bool compact = true) {
  T5Heap* h = T5VM_GetHeap(db);
  if (h && compact && !g_parsing) T5Heap_Compact(h, 4);
  return h;
}

// Reads one u32 field. A null handle or a block too short gives 0, which is also the end of a
// chain, so walks over links stop there instead of reading outside a block.
u32 Get(T5Heap* heap, u32 h, u32 off) {
  if (!h || T5Heap_GetSize(heap, h) < off + 4) return 0;
  const u8* p = T5Heap_Lock(heap, h);
  if (!p) return 0;
  const u32 v = T5_Get32(p + off);
  T5Heap_Unlock(heap, h);
  return v;
}
// Writes nothing on a null handle or a block too short, and reports nothing.
void Put(T5Heap* heap, u32 h, u32 off, u32 v) {
  if (!h || T5Heap_GetSize(heap, h) < off + 4) return;
  if (u8* p = T5Heap_Lock(heap, h)) {
    T5_Set32(p + off, v);
    T5Heap_Unlock(heap, h);
  }
}
// Handles come from the application, so both the size and the tag are checked before a block is
// used as an element.
bool IsElem(T5Heap* heap, u32 h) { return h && T5Heap_GetSize(heap, h) >= kElem && Get(heap, h, 0) == kElemTag; }

// Strings: u32 capacity, then the NUL-terminated text.
std::string Str(T5Heap* heap, u32 h) {
  if (!h) return {};
  const u32 size = T5Heap_GetSize(heap, h);
  const u8* p = size > 4 ? T5Heap_Lock(heap, h) : nullptr;
  if (!p) return {};
  // The stored capacity is not relied on beyond the real block size, and strnlen stops at that
  // limit even when the NUL is missing.
  const u32 cap = std::min(T5_Get32(p), size - 4);
  std::string s(reinterpret_cast<const char*>(p + 4), strnlen(reinterpret_cast<const char*>(p + 4), cap));
  T5Heap_Unlock(heap, h);
  return s;
}
// "abc" takes a block of 8 bytes: 4 for the capacity, which is 4, then three characters and the
// NUL. Returns 0 when out of memory, with nothing left allocated.
u32 NewStr(T5Heap* heap, const char* text, u32 len) {
  const u32 h = T5Heap_Alloc(heap, 4 + len + 1);
  u8* p = h ? T5Heap_Lock(heap, h) : nullptr;
  if (!p) {
    if (h) T5Heap_Free(heap, h);
    return 0;
  }
  T5_Set32(p, len + 1);
  std::memcpy(p + 4, text, len);
  p[4 + len] = 0;
  T5Heap_Unlock(heap, h);
  return h;
}
// The string held at (owner, off) becomes text: in place when shorter than its
// capacity, else a block of exactly the size needed. False when out of memory.
bool SetStr(T5Heap* heap, u32 owner, u32 off, const char* text, u32 len) {
  const u32 old = Get(heap, owner, off);
  if (old) {
    const u32 size = T5Heap_GetSize(heap, old);
    if (u8* p = size > 4 ? T5Heap_Lock(heap, old) : nullptr) {
      const u32 cap = std::min(T5_Get32(p), size - 4);
      // Strictly less, to leave room for the NUL: a capacity of 4 takes at most 3 characters.
      if (len < cap) {
        // memmove because text may lie in the very block being rewritten.
        std::memmove(p + 4, text, len);
        p[4 + len] = 0;
        T5Heap_Unlock(heap, old);
        return true;
      }
      T5Heap_Unlock(heap, old);
    }
  }
  // Taken before the heap is changed, so the new block does not depend on where text points.
  const std::string copy(text, len);
  const u32 nh = NewStr(heap, copy.data(), len);
  if (!nh) return false;
  // The old string is freed only once the new one exists, so running out of memory leaves the
  // previous text in place.
  if (old) T5Heap_Free(heap, old);
  Put(heap, owner, off, nh);
  return true;
}

// Makes an element without parent, contents or attributes and adds it to the document count. If
// either block cannot be had, both are released and the error is set, so callers need only test
// for 0.
u32 NewElem(u8* db, T5Heap* heap, const char* name, u32 len) {
  const u32 e = T5Heap_Alloc(heap, kElem);
  const u32 n = e ? NewStr(heap, name, len) : 0;
  u8* p = n ? T5Heap_Lock(heap, e) : nullptr;
  if (!p) {
    if (n) T5Heap_Free(heap, n);
    if (e) T5Heap_Free(heap, e);
    T5XML_SetError(db, T5XML_NOMEMORY);
    return 0;
  }
  std::memset(p, 0, kElem);
  T5_Set32(p, kElemTag);
  T5_Set32(p + kName, n);
  T5Heap_Unlock(heap, e);
  T5_Set32(T5VM_Status(db) + T5ST_XMLCOUNT, T5XML_Count(db) + 1);
  return e;
}

// Deletes an element with its descendants, attributes and strings; the count of elements deleted.
u32 Destroy(T5Heap* heap, u32 root) {
  u32 n = 0;
  // A work list instead of recursion, so that a very deep tree does not use up the stack.
  std::vector<u32> todo{root};
  while (!todo.empty()) {
    const u32 e = todo.back();
    todo.pop_back();
    if (!IsElem(heap, e)) continue;
    // All children are put on the list before the element is freed, while the links to them can
    // still be read.
    for (u32 c = Get(heap, e, kChild); c; c = Get(heap, c, kNext)) {
      if (!IsElem(heap, c)) break;
      todo.push_back(c);
    }
    for (u32 a = Get(heap, e, kAttrs); a;) {
      // Read before the attribute is freed, as the link lies in that block.
      const u32 next = Get(heap, a, kANext);
      if (const u32 s = Get(heap, a, kAName)) T5Heap_Free(heap, s);
      if (const u32 s = Get(heap, a, kAValue)) T5Heap_Free(heap, s);
      T5Heap_Free(heap, a);
      a = next;
    }
    if (const u32 s = Get(heap, e, kName)) T5Heap_Free(heap, s);
    if (const u32 s = Get(heap, e, kCont)) T5Heap_Free(heap, s);
    // The tag is wiped before the block is released, so that a handle still held by the
    // application is not taken for an element.
    Put(heap, e, 0, 0);
    T5Heap_Free(heap, e);
    ++n;
  }
  return n;
}

// Takes n elements off the count, stopping at 0 rather than wrapping.
void Forget(u8* db, u32 n) {
  const u32 c = T5XML_Count(db);
  T5_Set32(T5VM_Status(db) + T5ST_XMLCOUNT, c > n ? c - n : 0);
}

bool NameIs(T5Heap* heap, u32 h, const char* filter) {
  // A null or empty filter accepts every element.
  return !filter || !*filter || T5VMStr_ICmp(Str(heap, Get(heap, h, kName)).c_str(), filter) == 0;
}

// Common entry of the operations. It declares the heap variable in the caller's scope, so it
// cannot be wrapped in a block, and it returns 0 (false in the bool functions) by itself. Without
// a heap the error code is left as it was.
#define XML_OPEN(db, heapVar, e)              \
  T5Heap* heapVar = Heap(db);                 \
  if (!heapVar) return 0;                     \
  if (!IsElem(heapVar, e)) {                  \
    T5XML_SetError(db, T5XML_BADHANDLE);      \
    return 0;                                 \
  }

u32 FindAttr(T5Heap* heap, u32 e, const char* name) {
  for (u32 a = Get(heap, e, kAttrs); a; a = Get(heap, a, kANext))
    if (T5VMStr_ICmp(Str(heap, Get(heap, a, kAName)).c_str(), name) == 0) return a;
  return 0;
}

// ---- Parser ----
struct Parser {
  u8* db;
  T5Heap* heap;
  // A reference: the text must outlive the parser.
  const std::string& s;
  // Position of the next unread character, shared by all methods; each leaves it just past what it
  // consumed.
  size_t i = 0;
  u32 error = 0;

  bool End() const { return i >= s.size(); }
  static bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  void Blanks() {
    while (!End() && Blank(s[i])) ++i;
  }
  bool Fail(u32 code) {
    // The first error is kept, so the outer levels that also fail on the way back do not hide the
    // cause. The result is always false, which lets callers fail and return in one step.
    if (!error) error = code;
    return false;
  }
  // An entity reference at s[i] == '&': its character, or -1 when not one of the five.
  int Entity() {
    const size_t semi = s.find(';', i + 1);
    // A ";" must follow within nine characters, else the "&" is not a reference and the position
    // stays put.
    if (semi == std::string::npos || semi - i - 1 > 9) return -1;
    const std::string name = s.substr(i + 1, semi - i - 1);
    static const struct { const char* n; char c; } kRefs[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    // Moved past the ";" even when the name is unknown. For "&amp;" at position 0 the ";" is at 4,
    // the name has 3 characters and reading goes on at 5.
    i = semi + 1;
    for (const auto& r : kRefs)
      if (name == r.n) return r.c;
    return 0;  // an unknown reference: a NUL in text, an error elsewhere
  }
  // Reads up to a blank or one of the markup characters and leaves that character unread. Names of
  // more than 511 characters, and empty ones, are syntax errors.
  bool Name(std::string* out) {
    out->clear();
    while (!End() && !std::strchr("\r\n<>/='\" \t", s[i])) {
      if (s[i] == '&') {
        const int c = Entity();
        if (c <= 0) return Fail(T5XML_SYNTAX);
        *out += static_cast<char>(c);
      } else {
        *out += s[i++];
      }
      if (out->size() > 511) return Fail(T5XML_SYNTAX);
    }
    return !out->empty() || Fail(T5XML_SYNTAX);
  }
  bool Value(std::string* out) {
    out->clear();
    // Only double quotes open a value; a single quote is a syntax error.
    if (End() || s[i] != '"') return Fail(T5XML_SYNTAX);
    ++i;
    while (!End() && s[i] != '"') {
      if (s[i] == '&') {
        const int c = Entity();
        if (c <= 0) return Fail(T5XML_SYNTAX);
        *out += static_cast<char>(c);
      } else {
        *out += s[i++];
      }
      if (out->size() > 511) return Fail(T5XML_SYNTAX);
    }
    if (End()) return Fail(T5XML_SYNTAX);
    ++i;
    return true;
  }
  // Moves the collected text to the end of the element's contents. With nothing collected no
  // string block is made.
  bool Flush(u32 e, std::string* pending) {
    if (pending->empty()) return true;
    const bool ok = T5XML_AppendContents(db, e, pending->c_str()) != 0;  // a NUL cuts the text
    pending->clear();
    return ok || Fail(T5XML_NOMEMORY);
  }
  // One element at s[i] (just after its "<"), appended after `*last` under parent; its handle or 0.
  u32 Element(u32 parent, u32* last, u32 depth) {
    // Element and Body call each other for each level, so this limit bounds the stack a document
    // can use.
    if (depth >= T5XML_MAX_DEPTH) return Fail(T5XML_SYNTAX), 0;
    Blanks();
    std::string name;
    if (!Name(&name)) return 0;
    const u32 e = NewElem(db, heap, name.data(), static_cast<u32>(name.size()));
    if (!e) return Fail(T5XML_NOMEMORY), 0;
    // Linked before its body is read, so when something deeper fails, destroying the root also
    // reaches this element. The caller's last child saves a walk over all siblings for each new
    // one.
    if (parent) {
      Put(heap, e, kParent, parent);
      if (*last) Put(heap, *last, kNext, e);
      else Put(heap, parent, kChild, e);
      *last = e;
    }
    if (!Body(e, name, depth)) {
      if (parent) {
        // Unlinked by the caller's free of the whole document; a root goes here.
      } else {
        Forget(db, Destroy(heap, e));
      }
      return 0;
    }
    return e;
  }
  // Reads the attributes up to ">" or "/>", then the text and child elements up to the matching
  // end tag.
  bool Body(u32 e, const std::string& name, u32 depth) {
    for (;;) {
      Blanks();
      if (End()) return Fail(T5XML_SYNTAX);
      if (s[i] == '/') {
        if (i + 1 < s.size() && s[i + 1] == '>') {
          i += 2;
          return true;
        }
        return Fail(T5XML_SYNTAX);
      }
      if (s[i] == '>') {
        ++i;
        break;
      }
      std::string an, av;
      if (!Name(&an)) return false;
      Blanks();
      if (End() || s[i] != '=') return Fail(T5XML_SYNTAX);
      ++i;
      Blanks();
      if (!Value(&av)) return false;
      // A repeated attribute name replaces the earlier value instead of adding a second attribute.
      if (!T5XML_SetTagAttrib(db, e, an.c_str(), av.c_str())) return Fail(T5XML_NOMEMORY);
    }
    std::string pending;
    u32 lastChild = 0;
    for (;;) {
      if (End()) return Fail(T5XML_SYNTAX);
      const char c = s[i];
      if (c == '<') {
        if (i + 1 < s.size() && s[i + 1] == '/') {
          // Text collected so far must be stored before the element ends.
          if (!Flush(e, &pending)) return false;
          i += 2;
          std::string closing;
          if (!Name(&closing)) return false;
          if (T5VMStr_ICmp(closing.c_str(), name.c_str()) != 0) return Fail(T5XML_SYNTAX);
          Blanks();
          if (End() || s[i] != '>') return Fail(T5XML_SYNTAX);
          ++i;
          return true;
        }
        // Stored before the child is read. All text of an element ends up in one string:
        // "<a>x<b/>y</a>" gives a the contents "xy" and the child b.
        if (!Flush(e, &pending)) return false;
        ++i;
        if (!Element(e, &lastChild, depth + 1)) return false;
        continue;
      }
      if (c == '&') {
        const int ch = Entity();
        // An "&" that starts no reference is an error, while an unknown reference gives 0 and goes
        // into the text as a NUL.
        if (ch < 0) return Fail(T5XML_SYNTAX);
        pending += static_cast<char>(ch);
      } else {
        pending += c;
        ++i;
      }
      // Long text is passed on in pieces of 511 characters, so the buffer stays small.
      if (pending.size() > 510 && !Flush(e, &pending)) return false;
    }
  }
  u32 Document() {
    for (;;) {
      const size_t lt = s.find('<', i);
      if (lt == std::string::npos || lt + 1 >= s.size()) return Fail(T5XML_SYNTAX), 0;
      i = lt + 1;
      const char c = s[i];
      // Declarations and the like before the root are skipped up to the next ">". Only one root is
      // read, and what follows it is not looked at.
      if (c == '?' || c == '!') {
        const size_t gt = s.find('>', i);
        if (gt == std::string::npos) return Fail(T5XML_SYNTAX), 0;
        i = gt + 1;
        continue;
      }
      if (c == '>') continue;
      u32 none = 0;
      return Element(0, &none, 0);
    }
  }
};

u32 Parse(u8* db, const std::string& text) {
  T5Heap* heap = Heap(db, false);
  if (!heap) return 0;
  Parser p{db, heap, text};
  // From here on the tree operations skip their own compaction; it has to be cleared again before
  // the final pass.
  g_parsing = true;
  const u32 root = p.Document();
  g_parsing = false;
  T5Heap_Compact(heap, 16);
  // Set last, because the operations used while building write their own codes to the same place.
  T5XML_SetError(db, root ? T5XML_OK : (p.error ? p.error : T5XML_SYNTAX));
  return root;
}

// ---- Writer ----
void Escape(const std::string& in, std::string* out) {
  for (char c : in) {
    switch (c) {
      case '"': *out += "&quot;"; break;
      case '&': *out += "&amp;"; break;
      case '\'': *out += "&apos;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      default: *out += c; break;
    }
  }
}

void Write(T5Heap* heap, u32 root, std::string* out) {
  *out += "<?xml version=\"1.0\" standalone=\"yes\"?>";
  // Iterative: documents built by the application may nest without limit.
  struct Frame {
    u32 e;
    // True while the start tag is still to be written, false when only the end tag is left.
    bool open;
  };
  std::vector<Frame> stack{{root, true}};
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    const std::string name = Str(heap, Get(heap, f.e, kName));
    if (!f.open) {
      *out += "</";
      Escape(name, out);
      *out += ">";
      continue;
    }
    *out += "<";
    Escape(name, out);
    for (u32 a = Get(heap, f.e, kAttrs); a; a = Get(heap, a, kANext)) {
      const u32 an = Get(heap, a, kAName);
      if (!an) continue;
      *out += " ";
      Escape(Str(heap, an), out);
      *out += "=\"";
      Escape(Str(heap, Get(heap, a, kAValue)), out);
      *out += "\"";
    }
    const u32 child = Get(heap, f.e, kChild);
    const u32 cont = Get(heap, f.e, kCont);
    // Children come before contents: the contents are written only for an element without
    // children, and one with neither becomes an empty tag.
    if (child) {
      *out += ">";
      // Pushed before the children, so it comes off the stack after all of them and closes the
      // element in the right place.
      stack.push_back({f.e, false});
      std::vector<u32> kids;
      for (u32 c = child; c && IsElem(heap, c); c = Get(heap, c, kNext)) kids.push_back(c);
      // Pushed in reverse, as the stack gives back the last one first: for children b and c, c
      // goes on first and b is written first.
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, true});
    } else if (cont) {
      *out += ">";
      Escape(Str(heap, cont), out);
      *out += "</";
      Escape(name, out);
      *out += ">";
    } else {
      *out += "/>";
    }
  }
}

}  // namespace

u32 T5XML_GetError(u8* db) { return T5_Get32(T5VM_Status(db) + T5ST_XMLERROR); }
void T5XML_SetError(u8* db, u32 code) { T5_Set32(T5VM_Status(db) + T5ST_XMLERROR, code); }
u32 T5XML_Count(u8* db) { return T5_Get32(T5VM_Status(db) + T5ST_XMLCOUNT); }

// Creates a root. It belongs to no tree, so it stays in the heap until T5XML_Free is called on it.
u32 T5XML_Alloc(u8* db, const char* name) {
  T5Heap* heap = Heap(db);
  if (!heap) return 0;
  const u32 e = NewElem(db, heap, name, static_cast<u32>(std::strlen(name)));
  if (e) T5XML_SetError(db, T5XML_OK);
  return e;
}

u32 T5XML_AddChild(u8* db, u32 parent, const char* name) {
  XML_OPEN(db, heap, parent);
  const u32 e = NewElem(db, heap, name, static_cast<u32>(std::strlen(name)));
  if (!e) return 0;
  Put(heap, e, kParent, parent);
  u32 last = Get(heap, parent, kChild);
  // The new child goes to the end of the chain, so children keep the order in which they were
  // added. The walk takes longer with each sibling.
  if (!last) {
    Put(heap, parent, kChild, e);
  } else {
    while (const u32 n = Get(heap, last, kNext)) last = n;
    Put(heap, last, kNext, e);
  }
  T5XML_SetError(db, T5XML_OK);
  return e;
}

// Frees an element with everything below it. It is first taken out of its parent's chain, which
// would otherwise keep a handle to a freed block.
u32 T5XML_Free(u8* db, u32 element) {
  T5Heap* heap = Heap(db, false);
  if (!heap) return 0;
  if (!IsElem(heap, element)) return T5XML_SetError(db, T5XML_BADHANDLE), 0;
  const u32 parent = Get(heap, element, kParent);
  if (IsElem(heap, parent)) {
    const u32 next = Get(heap, element, kNext);
    u32 c = Get(heap, parent, kChild);
    if (c == element) {
      Put(heap, parent, kChild, next);
    } else {
      while (c && Get(heap, c, kNext) != element) c = Get(heap, c, kNext);
      if (c) Put(heap, c, kNext, next);
    }
  }
  // Its own siblings are not descendants: cut the link before the walk.
  Put(heap, element, kNext, 0);
  Forget(db, Destroy(heap, element));
  T5Heap_Compact(heap, 16);
  T5XML_SetError(db, T5XML_OK);
  return 1;
}

// A root gives 0 with the code T5XML_OK, a bad handle 0 with T5XML_BADHANDLE; the code tells the
// two apart.
u32 T5XML_GetParent(u8* db, u32 element) {
  XML_OPEN(db, heap, element);
  T5XML_SetError(db, T5XML_OK);
  return Get(heap, element, kParent);
}

// First child whose name passes the filter. When none does, the answer is 0 but the code stays
// T5XML_OK.
u32 T5XML_FirstChild(u8* db, u32 element, const char* filter) {
  XML_OPEN(db, heap, element);
  T5XML_SetError(db, T5XML_OK);
  for (u32 c = Get(heap, element, kChild); c; c = Get(heap, c, kNext))
    if (NameIs(heap, c, filter)) return c;
  return 0;
}

u32 T5XML_NextChild(u8* db, u32 parent, u32 child, const char* filter) {
  XML_OPEN(db, heap, parent);
  // The child must really belong to this parent, else the walk would go on in another element's
  // chain.
  if (!IsElem(heap, child) || Get(heap, child, kParent) != parent) return T5XML_SetError(db, T5XML_BADHANDLE), 0;
  T5XML_SetError(db, T5XML_OK);
  for (u32 c = Get(heap, child, kNext); c; c = Get(heap, c, kNext))
    if (NameIs(heap, c, filter)) return c;
  return 0;
}

bool T5XML_GetTagName(u8* db, u32 element, std::string* out) {
  out->clear();
  XML_OPEN(db, heap, element);
  *out = Str(heap, Get(heap, element, kName));
  T5XML_SetError(db, T5XML_OK);
  return true;
}
bool T5XML_GetTagContents(u8* db, u32 element, std::string* out) {
  out->clear();
  XML_OPEN(db, heap, element);
  *out = Str(heap, Get(heap, element, kCont));
  T5XML_SetError(db, T5XML_OK);
  return true;
}
// A missing attribute gives 0 and an empty string with T5XML_OK, since only the handle is checked
// as an error.
u32 T5XML_GetTagAttrib(u8* db, u32 element, const char* name, std::string* out) {
  out->clear();
  XML_OPEN(db, heap, element);
  T5XML_SetError(db, T5XML_OK);
  const u32 a = FindAttr(heap, element, name);
  if (!a) return 0;
  *out = Str(heap, Get(heap, a, kAValue));
  return 1;
}

u32 T5XML_SetTagContents(u8* db, u32 element, const char* text) {
  XML_OPEN(db, heap, element);
  if (!SetStr(heap, element, kCont, text, static_cast<u32>(std::strlen(text))))
    return T5XML_SetError(db, T5XML_NOMEMORY), 0;
  T5XML_SetError(db, T5XML_OK);
  return 1;
}
u32 T5XML_AppendContents(u8* db, u32 element, const char* text) {
  XML_OPEN(db, heap, element);
  // Old and new text are joined outside the heap first, so the string block may be replaced while
  // storing.
  const std::string all = Str(heap, Get(heap, element, kCont)) + text;
  if (!SetStr(heap, element, kCont, all.data(), static_cast<u32>(all.size())))
    return T5XML_SetError(db, T5XML_NOMEMORY), 0;
  T5XML_SetError(db, T5XML_OK);
  return 1;
}

u32 T5XML_SetTagAttrib(u8* db, u32 element, const char* name, const char* value) {
  XML_OPEN(db, heap, element);
  const u32 vlen = static_cast<u32>(std::strlen(value));
  // An existing attribute keeps its place in the chain and only gets a new value.
  if (const u32 a = FindAttr(heap, element, name)) {
    if (!SetStr(heap, a, kAValue, value, vlen)) return T5XML_SetError(db, T5XML_NOMEMORY), 0;
    T5XML_SetError(db, T5XML_OK);
    return 1;
  }
  // The attribute and both its strings are allocated before anything is linked, so a failure
  // leaves the element as it was.
  const u32 a = T5Heap_Alloc(heap, kAttr);
  const u32 n = a ? NewStr(heap, name, static_cast<u32>(std::strlen(name))) : 0;
  const u32 v = n ? NewStr(heap, value, vlen) : 0;
  // v is 0 when any of the three allocations failed, because each depends on the one before.
  if (!v) {
    if (n) T5Heap_Free(heap, n);
    if (a) T5Heap_Free(heap, a);
    return T5XML_SetError(db, T5XML_NOMEMORY), 0;
  }
  Put(heap, a, kANext, 0);
  Put(heap, a, kAName, n);
  Put(heap, a, kAValue, v);
  u32 last = Get(heap, element, kAttrs);
  if (!last) {
    Put(heap, element, kAttrs, a);
  } else {
    while (const u32 nx = Get(heap, last, kANext)) last = nx;
    Put(heap, last, kANext, a);
  }
  T5XML_SetError(db, T5XML_OK);
  return 1;
}

// Returns a new text buffer that nothing here frees. Empty contents also get a buffer, so 0 is
// left to mean failure.
u32 T5XML_GetTagContentsXS(u8* db, u32 element) {
  std::string text;
  if (!T5XML_GetTagContents(db, element, &text)) return 0;
  const u32 h = text.empty() ? T5XS_Alloc(db, 32, nullptr) : T5XS_Alloc(db, 0, text.c_str());
  if (!h) T5XML_SetError(db, T5XML_NOMEMORY);
  return h;
}

u32 T5XML_SetTagContentsXS(u8* db, u32 element, u32 textBuffer) {
  T5Heap* heap = Heap(db);
  if (!heap) return 0;
  if (!IsElem(heap, element)) return T5XML_SetError(db, T5XML_BADHANDLE), 0;
  // A bad text buffer is reported in the text buffers' own error code, not in the XML one.
  if (!T5XS_GetTextHandle(db, textBuffer)) return T5XS_SetError(db, T5XS_NOTEXT), 0;
  std::string text;
  if (!T5XS_Read(db, textBuffer, &text)) return 0;
  return T5XML_SetTagContents(db, element, text.c_str());
}

u32 T5XML_ParseText(u8* db, const std::string& text) { return Parse(db, text); }

// A missing, unreadable or empty buffer gives T5XML_NOTEXT before the parser is started.
u32 T5XML_ParseXS(u8* db, u32 textBuffer) {
  if (!T5VM_GetHeap(db)) return 0;
  std::string text;
  if (!T5XS_GetTextHandle(db, textBuffer) || !T5XS_Read(db, textBuffer, &text) || text.empty())
    return T5XML_SetError(db, T5XML_NOTEXT), 0;
  return Parse(db, text);
}

// Reads the whole file in pieces of 1024 bytes and closes it before parsing, so no parse error can
// leave it open.
u32 T5XML_ParseFile(u8* db, const char* path) {
  if (!T5VM_GetHeap(db)) return 0;
  const u32 f = T5File_Open(path, false);
  if (!f) return T5XML_SetError(db, T5XML_NOFILE), 0;
  std::string text;
  char buf[1024];
  while (const u32 n = T5File_Fread(f, 1, sizeof buf, buf)) text.append(buf, n);
  T5File_Close(f);
  return Parse(db, text);
}

bool T5XML_WriteText(u8* db, u32 element, std::string* out) {
  out->clear();
  XML_OPEN(db, heap, element);
  Write(heap, element, out);
  return true;
}

u32 T5XML_WriteToXS(u8* db, u32 element, u32 textBuffer) {
  std::string text;
  // The text is complete before the buffer is touched, so a bad element leaves the buffer's old
  // text in place.
  if (!T5XML_WriteText(db, element, &text)) return 0;
  if (!T5XS_GetTextHandle(db, textBuffer)) return T5XS_SetError(db, T5XS_NOTEXT), 0;
  if (!T5XS_Set(db, textBuffer, text.data(), static_cast<u32>(text.size()))) {
    // Running out of memory is copied to the XML error code; other failures stay in the text
    // buffers' code only.
    if (T5XS_GetError(db) == T5XS_NOMEMORY) T5XML_SetError(db, T5XML_NOMEMORY);
    return 0;
  }
  return 1;
}

u32 T5XML_WriteToFile(u8* db, u32 element, const char* path) {
  std::string text;
  // Done before the file is opened for writing, so a bad handle does not touch an existing file.
  if (!T5XML_WriteText(db, element, &text)) return 0;
  const u32 f = T5File_Open(path, true);
  if (!f) return T5XML_SetError(db, T5XML_WRITEFAIL), 0;
  const bool ok = text.empty() || T5File_Write(f, text.data(), static_cast<u32>(text.size())) != 0;
  T5File_Close(f);
  // Overwrites any earlier code, so a failed write is reported even though the tree itself was
  // good.
  T5XML_SetError(db, ok ? T5XML_OK : T5XML_WRITEFAIL);
  return ok ? 1 : 0;
}
