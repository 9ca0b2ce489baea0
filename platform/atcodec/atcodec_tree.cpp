/*
 * Keeps AT templates in a trie over their literal text and uses it to route a command line to a
 * handler. Registration cuts a template into literal prefix and tail, appends the texts and a
 * message record to growing arrays, then places a leaf for the record. Dispatch walks the trie by
 * the line's characters, decodes the rest of the line with the leaf's tail, runs the handler and
 * formats the reply it names. Nodes, messages and texts refer to each other by index or offset,
 * since the arrays may move as they grow.
 */
#include "platform/atcodec/atcodec_tree.h"

#include <cstring>

#include "platform/atcodec/atcodec_template.h"

namespace {

// The server passes this word to every handler.
constexpr int32_t kHandlerCallWord = 1;

// A negative index must be caught before the cast, which would turn kAtcodecNoNode into a huge
// unsigned index.
atcodec_trie_node_t* node_at(const atcodec_tree_t* tree, int32_t index) {
  if (index < 0) {
    return nullptr;
  }
  return static_cast<atcodec_trie_node_t*>(
      atcodec_array_at(&tree->nodes, static_cast<uint32_t>(index)));
}

const atcodec_message_t* message_at(const atcodec_tree_t* tree, int32_t index) {
  if (index < 0) {
    return nullptr;
  }
  return static_cast<const atcodec_message_t*>(
      atcodec_array_at(&tree->messages, static_cast<uint32_t>(index)));
}

// Needs no sign check, as atcodec_register_tree stores no message with a negative offset.
// Appending to the pool may move the text.
const char* pool_text(const atcodec_tree_t* tree, int32_t offset) {
  return static_cast<const char*>(atcodec_array_at(&tree->pool, static_cast<uint32_t>(offset)));
}

// Node indices stay valid as the array grows; pointers from node_at do not.
int32_t new_node(atcodec_tree_t* tree, int32_t kind, int32_t depth, int32_t prefix_offset,
                 int32_t message) {
  atcodec_trie_node_t node{};
  node.kind = kind;
  node.depth = depth;
  node.prefix_offset = prefix_offset;
  // Index 0 is a real node, the first one created, so unused entries need -1 instead of the
  // initialiser's zero.
  for (int32_t& child : node.child) {
    child = kAtcodecNoNode;
  }
  node.message = message;
  const int32_t index = static_cast<int32_t>(tree->nodes.count);
  return atcodec_array_push(&tree->nodes, &node) == 0 ? index : kAtcodecNoNode;
}

// Puts node into the entry that led the walk here. Without a parent that is the root, which thus
// changes from a leaf to a branch or list.
void relink(atcodec_tree_t* tree, int32_t parent, int32_t slot, int32_t node) {
  if (parent == kAtcodecNoNode) {
    tree->root = node;
  } else {
    node_at(tree, parent)->child[slot] = node;
  }
}

void set_depth(atcodec_tree_t* tree, int32_t index, int32_t depth) {
  atcodec_trie_node_t* node = node_at(tree, index);
  node->depth = depth;
  if (node->kind == kAtcodecNodeList) {
    for (int32_t i = 0; i < node->count; ++i) {
      node_at(tree, node->child[i])->depth = depth;
    }
  }
}

// Child slot of the character at `at`, 0 when the prefix ends there.
int32_t slot_of(const uint8_t* prefix, int32_t length, int32_t at) {
  // A prefix holds no NUL, so 0 cannot collide with a character. For "AT", position 1 gives 'T'
  // and position 2 gives 0.
  return at < length ? prefix[at] : 0;
}

// A leaf (or list) reached on the walk, whose prefix agrees with the new one
// up to its depth. Existing leaves keep their index (the message id); new
// branches and lists take their place in the parent.
int32_t split(atcodec_tree_t* tree, int32_t parent, int32_t slot, int32_t index,
              const uint8_t* prefix, int32_t length, int32_t prefix_offset, int32_t message) {
  // old points into the pool, which does not change here; node points into the node array and is
  // stale once new_node has run.
  const atcodec_trie_node_t* node = node_at(tree, index);
  const auto* old = reinterpret_cast<const uint8_t*>(pool_text(tree, node->prefix_offset));
  const auto old_length = static_cast<int32_t>(std::strlen(reinterpret_cast<const char*>(old)));
  const int32_t depth = node->depth;
  int32_t k = depth;
  while (k < old_length && k < length && old[k] == prefix[k]) {
    ++k;
  }
  if (k == old_length && k == length) {
    if (node->kind == kAtcodecNodeList) {
      // A list keeps its leaves in the 256 child entries, so a 257th message with the same prefix
      // is refused.
      if (node->count >= kAtcodecChildCount) {
        return kAtcodecNoNode;
      }
      const int32_t leaf = new_node(tree, kAtcodecNodeLeaf, depth, prefix_offset, message);
      if (leaf != kAtcodecNoNode) {
        atcodec_trie_node_t* list = node_at(tree, index);
        list->child[list->count++] = leaf;
      }
      return leaf;
    }
    // Same prefix: a list takes the leaf's place, the older message first.
    const int32_t list =
        new_node(tree, kAtcodecNodeList, depth, node->prefix_offset, kAtcodecNoMessage);
    const int32_t leaf = new_node(tree, kAtcodecNodeLeaf, depth, prefix_offset, message);
    if (list == kAtcodecNoNode || leaf == kAtcodecNoNode) {
      return kAtcodecNoNode;
    }
    atcodec_trie_node_t* list_node = node_at(tree, list);
    list_node->child[0] = index;
    list_node->child[1] = leaf;
    list_node->count = 2;
    relink(tree, parent, slot, list);
    return leaf;
  }
  // One branch per agreeing character, then the branch where they part.
  int32_t first = kAtcodecNoNode;
  int32_t last = kAtcodecNoNode;
  // Old "AT+A" and new "AT+B" met at depth 0 part at k = 3, which gives four branches of depth 0
  // to 3, chained by 'A', 'T' and '+'. They stay unreachable until relink, so a failed allocation
  // leaves the trie as it was.
  for (int32_t j = depth; j <= k; ++j) {
    const int32_t branch = new_node(tree, kAtcodecNodeBranch, j, prefix_offset, kAtcodecNoMessage);
    if (branch == kAtcodecNoNode) {
      return kAtcodecNoNode;
    }
    if (last == kAtcodecNoNode) {
      first = branch;
    } else {
      node_at(tree, last)->child[prefix[j - 1]] = branch;
    }
    last = branch;
  }
  // The slots differ, since the prefixes part at k. With old "AT" and new "ATZ", k is 2: the old
  // leaf goes to entry 0 with depth 2, the new one to 'Z' with depth 3.
  const int32_t old_slot = slot_of(old, old_length, k);
  const int32_t new_slot = slot_of(prefix, length, k);
  const int32_t leaf =
      new_node(tree, kAtcodecNodeLeaf, new_slot != 0 ? k + 1 : k, prefix_offset, message);
  if (leaf == kAtcodecNoNode) {
    return kAtcodecNoNode;
  }
  set_depth(tree, index, old_slot != 0 ? k + 1 : k);
  atcodec_trie_node_t* parting = node_at(tree, last);
  parting->child[old_slot] = index;
  parting->child[new_slot] = leaf;
  relink(tree, parent, slot, first);
  return leaf;
}

// Follows the prefix from the root until the leaf can be placed: in the empty root, in a free
// entry of a branch, or through split where a leaf or list is in the way. parent and slot tell
// split which entry to replace.
int32_t insert_prefix(atcodec_tree_t* tree, const uint8_t* prefix, int32_t length,
                      int32_t prefix_offset, int32_t message) {
  int32_t parent = kAtcodecNoNode;
  int32_t slot = 0;
  int32_t index = tree->root;
  for (;;) {
    atcodec_trie_node_t* node = node_at(tree, index);
    if (node == nullptr) {
      return kAtcodecNoNode;
    }
    if (node->kind == kAtcodecNodeEmpty) {
      // The first message turns the empty root into a leaf, so its id is 0. Its depth is 0 because
      // no character was compared to reach it.
      node->kind = kAtcodecNodeLeaf;
      node->depth = 0;
      node->prefix_offset = prefix_offset;
      node->message = message;
      return index;
    }
    if (node->kind != kAtcodecNodeBranch) {
      return split(tree, parent, slot, index, prefix, length, prefix_offset, message);
    }
    const int32_t child_slot = slot_of(prefix, length, node->depth);
    const int32_t child = node->child[child_slot];
    if (child == kAtcodecNoNode) {
      // Entry 0 takes no character, so a leaf there has the depth of its branch.
      const int32_t depth = child_slot != 0 ? node->depth + 1 : node->depth;
      const int32_t leaf = new_node(tree, kAtcodecNodeLeaf, depth, prefix_offset, message);
      if (leaf != kAtcodecNoNode) {
        // Looked up again, because new_node may have moved the array.
        node_at(tree, index)->child[child_slot] = leaf;
      }
      return leaf;
    }
    parent = index;
    slot = child_slot;
    index = child;
  }
}

// The literal text before the first unescaped conversion or "[", escapes
// resolved; -1 when longer than kAtcodecMaxPrefix. tail receives where the
// rest of the template starts.
int32_t literal_prefix(const char* templ, uint8_t* prefix, const char** tail) {
  // The template A\%d%d gives the prefix A%d and the tail %d, as the backslash makes the first
  // percent sign literal.
  int32_t length = 0;
  const char* p = templ;
  while (*p != '\0') {
    uint8_t literal[2];
    int32_t count = 1;
    if (*p == '\\') {
      if (p[1] == '\0') {
        break;
      }
      literal[0] = static_cast<uint8_t>(p[1]);
      p += 2;
    } else if (*p == '%') {
      if (p[1] == 'c' || p[1] == 'd' || p[1] == 'l' || p[1] == 's') {
        break;
      }
      literal[0] = '%';
      if (p[1] == '%') {
        literal[1] = '%';
        count = 2;
      }
      p += count;
    } else if (*p == '[') {
      break;
    } else {
      literal[0] = static_cast<uint8_t>(*p);
      ++p;
    }
    // Tested before the copy: prefix has room for exactly kAtcodecMaxPrefix bytes, without a NUL,
    // which push_text adds later.
    if (length + count > kAtcodecMaxPrefix) {
      return -1;
    }
    for (int32_t i = 0; i < count; ++i) {
      prefix[length++] = literal[i];
    }
  }
  *tail = p;
  return length;
}

// Returns the offset of the stored text, or -1 when a push fails. An empty text still takes one
// byte, its NUL, so it has an offset of its own.
int32_t push_text(atcodec_array_t* pool, const void* text, uint32_t length) {
  const auto offset = static_cast<int32_t>(pool->count);
  const uint8_t nul = 0;
  if (atcodec_array_push_n(pool, text, length) != 0 || atcodec_array_push(pool, &nul) != 0) {
    return -1;
  }
  return offset;
}

// The areas are separate because they are in use in pairs: a handler reads its arguments from
// decode while filling reply, and the formatter reads reply while writing text.
struct DispatchAreas {
  uint8_t decode[kAtcodecAreaSize];
  uint8_t reply[kAtcodecAreaSize];
  uint8_t text[kAtcodecAreaSize];
};

// A reply is best effort: the command was carried out whether or not it goes out.
void send_reply(const atcodec_tree_t* tree, int32_t id, DispatchAreas* areas, uint32_t reply_length,
                atcodec_write_op_t write) {
  const char* templ = atcodec_tree_template(tree, id);
  if (templ == nullptr || write == nullptr) {
    return;
  }
  atcodec_buffer_t values;
  atcodec_buffer_init_bounded(&values, areas->reply, reply_length);
  atcodec_buffer_t tmpl;
  atcodec_buffer_init_text(&tmpl, templ, static_cast<uint32_t>(std::strlen(templ)));
  atcodec_buffer_t out;
  atcodec_buffer_init_bounded(&out, areas->text, sizeof areas->text);
  int32_t length = 0;
  // A text that broke off is dropped, not sent in part.
  if (atcodec_format_buffer(&out, &length, &tmpl, &values) == 0) {
    write(areas->text, &length);
  }
}

// Compares the whole prefix, then matches the remaining characters against the tail. False means
// that no handler ran and consumed is unchanged, so the caller may try another leaf with the same
// areas.
bool try_leaf(const atcodec_tree_t* tree, int32_t index, const uint8_t* line, int32_t length,
              atcodec_write_op_t write, int32_t* consumed, DispatchAreas* areas) {
  const atcodec_trie_node_t* node = node_at(tree, index);
  const atcodec_message_t* message = node == nullptr ? nullptr : message_at(tree, node->message);
  if (message == nullptr) {
    return false;
  }
  const char* prefix = pool_text(tree, message->prefix_offset);
  const auto prefix_length = static_cast<int32_t>(std::strlen(prefix));
  // The walk compared characters only up to the leaf's depth. With "AT+A" as the sole message its
  // leaf is the root, reached by every line, so the full prefix is checked here.
  if (prefix_length > length || std::memcmp(line, prefix, static_cast<size_t>(prefix_length))) {
    return false;
  }
  atcodec_buffer_t input;
  atcodec_buffer_init_text(&input, reinterpret_cast<const char*>(line) + prefix_length,
                           static_cast<uint32_t>(length - prefix_length));
  const char* tail = pool_text(tree, message->tail_offset);
  atcodec_buffer_t tmpl;
  atcodec_buffer_init_text(&tmpl, tail, static_cast<uint32_t>(std::strlen(tail)));
  atcodec_buffer_t decoded;
  atcodec_buffer_init_bounded(&decoded, areas->decode, sizeof areas->decode);
  int32_t read = 0;
  if (atcodec_match(&input, &tmpl, &decoded, &read) != 0) {
    return false;
  }
  *consumed = prefix_length + read - 1;  // the look-ahead was not taken
  if (message->handler == nullptr) {
    return true;  // a fixed text: recognised and ignored
  }
  atcodec_buffer_t args;
  atcodec_buffer_init_bounded(&args, areas->decode, atcodec_buffer_used(&decoded));
  atcodec_buffer_t reply;
  atcodec_buffer_init_bounded(&reply, areas->reply, sizeof areas->reply);
  int32_t reply_id = kAtcodecNoMessage;
  message->handler(&args, &reply, &reply_id, kHandlerCallWord);
  if (reply_id != kAtcodecNoMessage) {
    send_reply(tree, reply_id, areas, atcodec_buffer_used(&reply), write);
  }
  return true;
}

// A leaf, or each leaf of a list in registration order.
bool try_node(const atcodec_tree_t* tree, int32_t index, const uint8_t* line, int32_t length,
              atcodec_write_op_t write, int32_t* consumed, DispatchAreas* areas) {
  const atcodec_trie_node_t* node = node_at(tree, index);
  if (node == nullptr) {
    return false;
  }
  if (node->kind == kAtcodecNodeLeaf) {
    return try_leaf(tree, index, line, length, write, consumed, areas);
  }
  if (node->kind == kAtcodecNodeList) {
    for (int32_t i = 0; i < node->count; ++i) {
      if (try_leaf(tree, node->child[i], line, length, write, consumed, areas)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

int32_t atcodec_init_tree(atcodec_tree_t* tree) {
  *tree = atcodec_tree_t{};
  tree->root = kAtcodecNoNode;
  if (atcodec_array_init(&tree->messages, sizeof(atcodec_message_t), 1) != 0 ||
      atcodec_array_init(&tree->pool, 1, 1) != 0 ||
      atcodec_array_init(&tree->nodes, sizeof(atcodec_trie_node_t), 1) != 0) {
    // The init calls stop at the first failure, so the arrays after it are still zeroed when they
    // are freed.
    atcodec_free_tree(tree);
    return -1;
  }
  tree->root = new_node(tree, kAtcodecNodeEmpty, 0, 0, kAtcodecNoMessage);
  if (tree->root == kAtcodecNoNode) {
    atcodec_free_tree(tree);
    return -1;
  }
  return 0;
}

// Ends the life of all ids and template pointers. With the root at -1, later registrations return
// -1 and dispatches report no match.
void atcodec_free_tree(atcodec_tree_t* tree) {
  atcodec_array_free(&tree->messages);
  atcodec_array_free(&tree->pool);
  atcodec_array_free(&tree->nodes);
  tree->root = kAtcodecNoNode;
}

atcodec_tree_t* atcodec_tree_build(atcodec_tree_t* tree) {
  return tree;
}

// As first message, "AT+N=%d" is stored as prefix "AT+N=" at pool offset 0, tail "%d" at 6 and the
// whole template at 9, each NUL counted. The trie is touched last, once the message record has its
// index.
int32_t atcodec_register_tree(atcodec_tree_t* tree, const char* templ, int32_t word_a,
                              atcodec_handler_t handler, int32_t word_b) {
  if (tree == nullptr || templ == nullptr || node_at(tree, tree->root) == nullptr) {
    return kAtcodecNoNode;
  }
  uint8_t prefix[kAtcodecMaxPrefix];
  const char* tail = nullptr;
  const int32_t length = literal_prefix(templ, prefix, &tail);
  if (length < 0) {
    return kAtcodecNoNode;
  }
  // The records are complete before the trie refers to them.
  atcodec_message_t message{};
  message.prefix_offset = push_text(&tree->pool, prefix, static_cast<uint32_t>(length));
  message.tail_offset = push_text(&tree->pool, tail, static_cast<uint32_t>(std::strlen(tail)));
  message.template_offset =
      push_text(&tree->pool, templ, static_cast<uint32_t>(std::strlen(templ)));
  message.word_a = word_a;
  message.handler = handler;
  message.word_b = word_b;
  if (message.prefix_offset < 0 || message.tail_offset < 0 || message.template_offset < 0) {
    return kAtcodecNoNode;
  }
  const auto message_index = static_cast<int32_t>(tree->messages.count);
  if (atcodec_array_push(&tree->messages, &message) != 0) {
    return kAtcodecNoNode;
  }
  return insert_prefix(tree, prefix, length, message.prefix_offset, message_index);
}

int32_t atcodec_register_fixed_tree(atcodec_tree_t* tree, const char* templ) {
  return atcodec_register_tree(tree, templ, 0, nullptr, 0);
}

// Branches and lists share the index range with leaves, so the kind is checked first. The pointer
// leads into the pool and may go stale with the next registration.
const char* atcodec_tree_template(const atcodec_tree_t* tree, int32_t id) {
  const atcodec_trie_node_t* node = node_at(tree, id);
  if (node == nullptr || node->kind != kAtcodecNodeLeaf) {
    return nullptr;
  }
  const atcodec_message_t* message = message_at(tree, node->message);
  return message == nullptr ? nullptr : pool_text(tree, message->template_offset);
}

// Goes down one character per branch and ends at the first leaf or list reached by a character. It
// needs no way back, because the prefixes ending along the path were tried on the way down.
int32_t atcodec_tree_dispatch(const atcodec_tree_t* tree, const uint8_t* line, int32_t length,
                              atcodec_write_op_t write, int32_t* consumed) {
  DispatchAreas areas;
  int32_t index = tree->root;
  for (;;) {
    const atcodec_trie_node_t* node = node_at(tree, index);
    if (node == nullptr || node->kind == kAtcodecNodeEmpty) {
      return 1;
    }
    if (node->kind != kAtcodecNodeBranch) {
      return try_node(tree, index, line, length, write, consumed, &areas) ? 0 : 1;
    }
    // A shorter registered prefix ending here is tried before a longer one.
    if (node->child[0] != kAtcodecNoNode &&
        try_node(tree, node->child[0], line, length, write, consumed, &areas)) {
      return 0;
    }
    // Entry 0 marks a prefix end, so a NUL in the line leads nowhere.
    if (node->depth >= length || line[node->depth] == 0) {
      return 1;
    }
    index = node->child[line[node->depth]];
    if (index == kAtcodecNoNode) {
      return 1;
    }
  }
}
