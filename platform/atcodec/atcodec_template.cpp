/*
 * Interprets message templates in two directions: received text is matched into binary argument
 * values, and values are formatted into text. One shared walker reads the tokens, sorts out braces
 * and the end, and hands literals, conversions, options and list ends to a Matcher or a Formatter.
 * A list repeats by moving the template cursor back to the start of its body, and nested lists are
 * kept on a stack. Numbers, list counts and option flags travel as 4-byte words in the binary
 * form. A failed walk can leave partial output, so the result has to be checked before the output
 * is used.
 */
#include "platform/atcodec/atcodec_template.h"

#include "platform/atcodec/atcodec_array.h"

namespace {

enum class Tok {
  kLiteral,
  kConversion,
  kOptionOpen,
  kOptionClose,
  kBraceOpen,
  kBraceClose,
  kEnd,
  kBad
};

struct Token {
  Tok kind;
  int32_t ch;  // the literal character or the conversion letter
};

bool is_digit(int32_t c) {
  return c >= '0' && c <= '9';
}

// One template item; "%l" takes its opening brace with it.
Token read_token(atcodec_buffer_t* t) {
  const int32_t c = atcodec_get_char(t);
  // The template may end at a NUL or at the cursor's size; both give a value of 0 or less.
  if (c <= 0) {
    return {Tok::kEnd, 0};
  }
  switch (c) {
    case '\\': {
      const int32_t escaped = atcodec_get_char(t);
      // A backslash turns the next character into a literal, so "\[" stands for a bracket and
      // never opens an option. A backslash with nothing after it makes the template malformed.
      return escaped <= 0 ? Token{Tok::kBad, 0} : Token{Tok::kLiteral, escaped};
    }
    case '%': {
      const int32_t letter = atcodec_get_char(t);
      if (letter == 'd' || letter == 'c' || letter == 's') {
        return {Tok::kConversion, letter};
      }
      // Were the brace left unread, the walker would take it for a literal one and expect it in
      // the text.
      if (letter == 'l' && atcodec_get_char(t) == '{') {
        return {Tok::kConversion, 'l'};
      }
      return {Tok::kBad, 0};
    }
    case '[':
      return {Tok::kOptionOpen, c};
    case ']':
      return {Tok::kOptionClose, c};
    case '{':
      return {Tok::kBraceOpen, c};
    case '}':
      return {Tok::kBraceClose, c};
    default:
      return {Tok::kLiteral, c};
  }
}

// Reading a token changes nothing but the cursor's position, so putting that back undoes the
// look-ahead completely.
Token peek_token(atcodec_buffer_t* t) {
  uint8_t* const at = t->position;
  const Token token = read_token(t);
  t->position = at;
  return token;
}

// From just inside "[" to just after its "]".
bool skip_option(atcodec_buffer_t* t) {
  for (int depth = 1;;) {
    const Token token = read_token(t);
    if (token.kind == Tok::kEnd || token.kind == Tok::kBad) {
      return false;
    }
    // Inner options nest: in "[a[b]c]x" the depth goes 1, 2, 1, 0 and the cursor stops in front of
    // x. Escaped brackets arrive as literals and do not count.
    if (token.kind == Tok::kOptionOpen) {
      ++depth;
    } else if (token.kind == Tok::kOptionClose && --depth == 0) {
      return true;
    }
  }
}

// From just inside a list body to just after its closing brace; braces inside
// the body nest.
bool skip_list_body(atcodec_buffer_t* t) {
  for (int depth = 1;;) {
    const Token token = read_token(t);
    if (token.kind == Tok::kEnd || token.kind == Tok::kBad) {
      return false;
    }
    // A "%l" token already holds its brace, so it opens a level just as a plain "{" does.
    if (token.kind == Tok::kBraceOpen || (token.kind == Tok::kConversion && token.ch == 'l')) {
      ++depth;
    } else if (token.kind == Tok::kBraceClose && --depth == 0) {
      return true;
    }
  }
}

struct OpenList {
  uint8_t* body;         // template position of the body's first item
  uint8_t* placeholder;  // matcher: where the repetition count goes
  uint32_t count;        // matcher: repetitions done; formatter: repetitions left
  uint32_t brace_depth;  // literal braces open inside the body
};

// Templates without lists never allocate.
class ListStack {
 public:
  ListStack() = default;
  ListStack(const ListStack&) = delete;
  ListStack& operator=(const ListStack&) = delete;
  ~ListStack() {
    if (ready_) {
      atcodec_array_free(&array_);
    }
  }

  bool push(const OpenList& list) {
    if (!ready_) {
      if (atcodec_array_init(&array_, sizeof(OpenList), 1) != 0) {
        return false;
      }
      ready_ = true;
    }
    return atcodec_array_push(&array_, &list) == 0;
  }
  void pop() { atcodec_array_pop(&array_); }
  // The pointer leads into the array's block, so it must not be used after the next push or pop.
  OpenList* top() const {
    return ready_ ? static_cast<OpenList*>(atcodec_array_top(&array_)) : nullptr;
  }
  // The innermost list, when its body is being read at its own brace level.
  OpenList* closing_candidate() const {
    // At brace depth 0 the next "}" would close this list; at a greater depth it would be a
    // literal.
    OpenList* list = top();
    return (list != nullptr && list->brace_depth == 0) ? list : nullptr;
  }
  // A literal "{" inside a list body nests.
  void note_open_brace() {
    if (OpenList* list = top(); list != nullptr) {
      ++list->brace_depth;
    }
  }
  // The list that a "}" closes, or NULL when the brace is a literal one.
  OpenList* list_closed_by_brace() {
    OpenList* list = top();
    if (list == nullptr || list->brace_depth == 0) {
      return list;
    }
    // This brace pairs with a literal "{" of the body: in "%l{{%d}}" the first "}" lowers the
    // depth from 1 to 0 and is text, and the second closes the list.
    --list->brace_depth;
    return nullptr;
  }

 private:
  atcodec_array_t array_{};
  bool ready_ = false;
};

// Reads a template item by item and hands each to the direction's walker
// (literal, conversion, option, list_end); braces and the end are common.
template <typename Walker>
bool walk_template(atcodec_buffer_t* t, ListStack& lists, Walker& walker) {
  for (;;) {
    const Token token = read_token(t);
    bool ok = true;
    switch (token.kind) {
      case Tok::kEnd:
        // A template that ends inside a list body fails, even when everything before it was
        // accepted.
        return lists.top() == nullptr;
      case Tok::kBad:
        return false;
      case Tok::kLiteral:
        ok = walker.literal(token.ch);
        break;
      case Tok::kConversion:
        ok = walker.conversion(token.ch);
        break;
      case Tok::kOptionOpen:
        ok = walker.option();
        break;
      case Tok::kOptionClose:
        break;  // end of a part that is present
      case Tok::kBraceOpen:
        lists.note_open_brace();
        ok = walker.literal('{');
        break;
      case Tok::kBraceClose:
        // The test also lowers the brace depth for a literal "}", so it must run exactly once for
        // each closing brace.
        if (OpenList* list = lists.list_closed_by_brace(); list != nullptr) {
          ok = walker.list_end(list);
        } else {
          ok = walker.literal('}');
        }
        break;
    }
    if (!ok) {
      return false;
    }
  }
}

// Patches a 4-byte word already written at `at`.
void patch_u32(atcodec_buffer_t* out, uint8_t* at, uint32_t value) {
  // Writing through the cursor keeps the byte order of atcodec_put_u32; restoring the position
  // lets output go on after the newest byte.
  uint8_t* const end = out->position;
  out->position = at;
  atcodec_put_u32(out, value);
  out->position = end;
}

// Matches with one input character of look-ahead, held in c_, which each handler compares first
// and replaces only once it is accepted. consumed_ counts every character fetched, the look-ahead
// included: matching "AT" against the template "AT" ends at 3, the third being the end of the
// input.
class Matcher {
 public:
  Matcher(atcodec_buffer_t* input, atcodec_buffer_t* templ, atcodec_buffer_t* output)
      : in_(input), t_(templ), out_(output) {}

  int32_t run(int32_t* consumed) {
    c_ = atcodec_get_char(in_);
    consumed_ = 1;
    const bool matched = walk_template(t_, lists_, *this);
    if (consumed != nullptr) {
      *consumed = consumed_;
    }
    return matched ? 0 : 1;
  }

 private:
  template <typename Walker>
  friend bool walk_template(atcodec_buffer_t* t, ListStack& lists, Walker& walker);

  bool at_end() const { return c_ <= 0; }

  // The input ends at its NUL (or its size); nothing past it is read.
  void advance() {
    if (!at_end()) {
      c_ = atcodec_get_char(in_);
      ++consumed_;
    }
  }

  bool literal(int32_t ch) {
    if (c_ != ch) {
      return false;
    }
    advance();
    return true;
  }

  bool conversion(int32_t letter) {
    switch (letter) {
      case 'd':
        return number();
      case 'c':
        if (at_end() || atcodec_put_char(out_, c_) != 0) {
          return false;
        }
        advance();
        return true;
      case 's':
        return string();
      default:  // 'l'
        // Pushed before the zero word is written, so the saved output position is the address of
        // that word. The number of repetitions is known only when the list ends, and list_end then
        // patches it in.
        if (!lists_.push({t_->position, out_->position, 0, 0})) {
          return false;
        }
        return atcodec_put_u32(out_, 0) == 0;
    }
  }

  bool number() {
    if (c_ != '-' && !is_digit(c_)) {
      return false;
    }
    // "%d1" could not tell where the number ends.
    const Token next = peek_token(t_);
    if (next.kind == Tok::kLiteral && is_digit(next.ch)) {
      return false;
    }
    // Hand the look-ahead back so that the number reader sees the whole number.
    atcodec_unget_char(in_);
    // For the input "42," the count drops from 1 to 0, gains 2 for the digits and 1 for the comma
    // that becomes the new look-ahead, and ends at 3.
    --consumed_;
    uint8_t* const begin = in_->position;
    int32_t value = 0;
    if (atcodec_get_int(in_, &value) != 0) {
      return false;
    }
    consumed_ += static_cast<int32_t>(in_->position - begin);
    c_ = atcodec_get_char(in_);
    ++consumed_;
    return atcodec_put_u32(out_, static_cast<uint32_t>(value)) == 0;
  }

  bool string() {
    // The template character after "%s" is the terminator and is taken here, so the walker does
    // not see it again as a literal. Anything but a literal in that place, the template's end
    // included, fails the match.
    const Token terminator = read_token(t_);
    if (terminator.kind != Tok::kLiteral) {
      return false;
    }
    if (at_end() || c_ == terminator.ch) {
      return false;  // an empty string is not a value
    }
    // The length stands in front of the text but is known only after copying, so a zero word is
    // patched later. For "abc" the output is the word 3, then a, b, c and a NUL that the length
    // leaves out.
    uint8_t* const length_at = out_->position;
    if (atcodec_put_u32(out_, 0) != 0) {
      return false;
    }
    uint32_t length = 0;
    while (!at_end() && c_ != terminator.ch) {
      if (atcodec_put_char(out_, c_) != 0) {
        return false;
      }
      ++length;
      advance();
    }
    // Input that ends before the terminator is a mismatch, although its characters were already
    // copied.
    if (at_end() || atcodec_put_char(out_, '\0') != 0) {
      return false;
    }
    patch_u32(out_, length_at, length);
    advance();  // the terminator itself
    return true;
  }

  bool list_end(OpenList* list) {
    ++list->count;
    // A comma right after an item starts another repetition: "1,2,3" against "%l{%d}" runs the
    // body three times and stores a count of 3 in front of the numbers.
    if (c_ == ',') {
      advance();
      t_->position = list->body;
      return true;
    }
    patch_u32(out_, list->placeholder, list->count);
    // The pop comes last because list points into the stack and its fields are still needed above.
    lists_.pop();
    return true;
  }

  bool option() {
    bool present = false;
    // Once the input has ended, a part counts as absent without a look at what it holds.
    if (!at_end()) {
      uint8_t* const part = t_->position;
      const Token first = peek_token(t_);
      if (first.kind == Tok::kLiteral) {
        // One character decides: the part is entered when its first literal is the look-ahead, and
        // a difference further inside then fails the whole match.
        present = c_ == first.ch;
      } else if (first.kind == Tok::kConversion) {
        // A part that opens with a conversion is absent when the input already
        // shows what comes after the part.
        if (!skip_option(t_)) {
          return false;
        }
        const Token follow = read_token(t_);
        t_->position = part;
        if (follow.kind == Tok::kLiteral) {
          // With "[%d],%d" the input ",5" already shows the comma that follows the part, so the
          // part is absent; with "3,5" it is present.
          present = c_ != follow.ch;
        } else if (follow.kind == Tok::kBraceClose && lists_.closing_candidate() != nullptr) {
          // The part is the last thing in a list body, so a comma here already separates this
          // repetition from the next.
          present = c_ != ',';
        } else {
          present = true;
        }
      } else {
        // A part has to open with a literal or a conversion; one that starts with "[", "]" or a
        // brace fails the match.
        return false;
      }
    }
    if (present) {
      return atcodec_put_u32(out_, 0) == 0;
    }
    return atcodec_put_u32(out_, kAtcodecAbsent) == 0 && skip_option(t_);
  }

  atcodec_buffer_t* in_;
  atcodec_buffer_t* t_;
  atcodec_buffer_t* out_;
  int32_t c_ = kAtcodecEnd;  // look-ahead input character
  int32_t consumed_ = 0;
  ListStack lists_;
};

// Produces text by asking the getters for one value per conversion and per option flag, in
// template order, so the supplied values must follow that same order. length_ counts the
// characters stored and leaves out the closing NUL.
class Formatter {
 public:
  Formatter(atcodec_buffer_t* output, atcodec_buffer_t* templ, const atcodec_getters_t* getters,
            atcodec_buffer_t* values, va_list* args)
      : out_(output), t_(templ), get_(getters), values_(values), args_(args) {}

  int32_t run(int32_t* length) {
    bool complete = walk_template(t_, lists_, *this);
    if (atcodec_put_char(out_, '\0') != 0) {
      // No room for the NUL: the text is cut and the last character gives way.
      complete = false;
      // With 4 bytes of room and the text "ABCD", the NUL replaces the D and the length drops to
      // 3. An area of no bytes has no character to give up and stays untouched.
      if (length_ > 0) {
        atcodec_unget_char(out_);
        atcodec_put_char(out_, '\0');
        --length_;
      }
    }
    if (length != nullptr) {
      *length = length_;
    }
    return complete ? 0 : 1;
  }

 private:
  template <typename Walker>
  friend bool walk_template(atcodec_buffer_t* t, ListStack& lists, Walker& walker);

  // A literal is copied.
  bool literal(int32_t ch) { return put(ch); }

  bool put(int32_t ch) {
    if (atcodec_put_char(out_, ch) != 0) {
      return false;
    }
    ++length_;
    return true;
  }

  bool option() {
    // A non-zero value leaves the part out.
    return get_->get_int(values_, args_) == 0 || skip_option(t_);
  }

  bool conversion(int32_t letter) {
    switch (letter) {
      case 'c':
        return put(get_->get_char(values_, args_));
      case 'd': {
        // atcodec_put_int can stop part-way through a number, so the length grows by the bytes
        // really stored.
        const uint32_t before = atcodec_buffer_used(out_);
        const int32_t written = atcodec_put_int(out_, get_->get_int(values_, args_));
        length_ += static_cast<int32_t>(atcodec_buffer_used(out_) - before);
        return written == 0;
      }
      case 's': {
        // The string is fetched whole before any of it is put out; one that does not fit here with
        // its NUL ends the message as a failure.
        char scratch[kAtcodecStringRoom];
        const int32_t n = get_->get_string(values_, args_, scratch, sizeof scratch);
        if (n < 0) {
          return false;
        }
        for (int32_t i = 0; i < n; ++i) {
          if (!put(static_cast<uint8_t>(scratch[i]))) {
            return false;
          }
        }
        return true;
      }
      default: {  // 'l'
        const int32_t count = get_->get_int(values_, args_);
        // A count of 0 or less leaves the body out entirely, so none of its values may be
        // supplied.
        if (count <= 0) {
          return skip_list_body(t_);
        }
        return lists_.push({t_->position, nullptr, static_cast<uint32_t>(count), 0});
      }
    }
  }

  bool list_end(OpenList* list) {
    // The count runs down and a comma goes between repetitions only: a count of 3 gives body,
    // comma, body, comma, body.
    if (--list->count > 0) {
      t_->position = list->body;
      return put(',');
    }
    lists_.pop();
    return true;
  }

  atcodec_buffer_t* out_;
  atcodec_buffer_t* t_;
  const atcodec_getters_t* get_;
  atcodec_buffer_t* values_;
  va_list* args_;
  int32_t length_ = 0;
  ListStack lists_;
};

int32_t buffer_char(atcodec_buffer_t* values, va_list* /*args*/) {
  if (values == nullptr) {
    return 0;
  }
  const int32_t c = atcodec_get_char(values);
  // Values that have run out give 0 instead of -1, so the marker for the end is not put into the
  // text as a character.
  return c == kAtcodecEnd ? 0 : c;
}

int32_t buffer_string(atcodec_buffer_t* values, va_list* /*args*/, char* destination,
                      uint32_t room) {
  if (values == nullptr) {
    return -1;
  }
  // The characters are read straight from the cursor up to their NUL, with no length word in
  // front.
  return atcodec_get_string(values, destination, room);
}

int32_t buffer_int(atcodec_buffer_t* values, va_list* /*args*/) {
  return values == nullptr ? 0 : static_cast<int32_t>(atcodec_get_u32(values));
}

// A char passed through "..." is promoted to int, so this one getter serves both characters and
// numbers.
int32_t variadic_int(atcodec_buffer_t* /*values*/, va_list* args) {
  return args == nullptr ? 0 : static_cast<int32_t>(va_arg(*args, int));
}

int32_t variadic_string(atcodec_buffer_t* /*values*/, va_list* args, char* destination,
                        uint32_t room) {
  if (args == nullptr || room == 0) {
    return -1;
  }
  const char* text = va_arg(*args, const char*);
  if (text == nullptr) {
    return -1;
  }
  // The NUL has to fit as well, so a text of exactly room characters fails.
  for (uint32_t length = 0; length < room; ++length) {
    destination[length] = text[length];
    if (text[length] == '\0') {
      return static_cast<int32_t>(length);
    }
  }
  destination[room - 1] = '\0';
  return -1;
}

}  // namespace

// The rows must stay in the order of kAtcodecGettersBuffer and kAtcodecGettersVariadic, which
// index this table, and each row lists its character, string and integer getters in that order.
const atcodec_getters_t atcodec_value_getters[2] = {
    {buffer_char, buffer_string, buffer_int},
    {variadic_int, variadic_string, variadic_int},
};

// consumed, when given, is set on a mismatch too, and output may then hold the values decoded
// before the text differed.
int32_t atcodec_match(atcodec_buffer_t* input, atcodec_buffer_t* templ, atcodec_buffer_t* output,
                      int32_t* consumed) {
  Matcher matcher(input, templ, output);
  return matcher.run(consumed);
}

int32_t atcodec_format(atcodec_buffer_t* output, int32_t* length, atcodec_buffer_t* templ,
                       const atcodec_getters_t* getters, atcodec_buffer_t* values, va_list* args) {
  Formatter formatter(output, templ, getters, values, args);
  return formatter.run(length);
}

int32_t atcodec_format_buffer(atcodec_buffer_t* output, int32_t* length, atcodec_buffer_t* templ,
                              atcodec_buffer_t* values) {
  return atcodec_format(output, length, templ, &atcodec_value_getters[kAtcodecGettersBuffer],
                        values, nullptr);
}

int32_t atcodec_format_va(atcodec_buffer_t* output, int32_t* length, atcodec_buffer_t* templ,
                          va_list args) {
  va_list copy;
  // The getters advance the copy through a pointer, which leaves the caller's own list where it
  // was.
  va_copy(copy, args);
  const int32_t result = atcodec_format(
      output, length, templ, &atcodec_value_getters[kAtcodecGettersVariadic], nullptr, &copy);
  va_end(copy);
  return result;
}
