// Registry of AT message templates: a character trie over each template's
// literal prefix, and the dispatch of one command line to the handler of the
// template that matches it.
#pragma once

#include <cstdint>

#include "platform/atcodec/atcodec_array.h"
#include "platform/atcodec/atcodec_buffer.h"

// The decode, reply and reply-text areas of one dispatch.
inline constexpr uint32_t kAtcodecAreaSize = 1024;
inline constexpr int32_t kAtcodecMaxPrefix = 1023;
inline constexpr int32_t kAtcodecNoNode = -1;
inline constexpr int32_t kAtcodecNoMessage = -1;
inline constexpr int kAtcodecChildCount = 256;

// Called with the decoded values (positioned at the first), a cursor over the
// reply area, the reply message id (-1; set it to send a reply built from the
// reply area) and a word that the server always passes as 1. Its result is
// not used.
using atcodec_handler_t = int32_t (*)(atcodec_buffer_t* args, atcodec_buffer_t* reply,
                                      int32_t* reply_id, int32_t call_word);
// The transport's write operation: 13 when written.
using atcodec_write_op_t = int32_t (*)(const uint8_t* buffer, int32_t* length);

enum atcodec_node_kind_t : int32_t {
  kAtcodecNodeEmpty = 0,
  kAtcodecNodeBranch = 1,
  kAtcodecNodeLeaf = 2,
  kAtcodecNodeList = 3,  // several messages with one prefix
};

struct atcodec_message_t {
  int32_t prefix_offset;    // in the string pool
  int32_t tail_offset;      // the template after the prefix
  int32_t template_offset;  // the whole template
  int32_t word_a;           // registrant words, kept and not read
  atcodec_handler_t handler;
  int32_t word_b;
};

struct atcodec_trie_node_t {
  int32_t kind;           // atcodec_node_kind_t
  int32_t depth;          // prefix characters that lead to the node
  int32_t prefix_offset;  // the full prefix the node stands for
  // Branch: entry c leads on by character c, entry 0 is the leaf of a prefix
  // ending here. List: the first `count` entries are its leaves in
  // registration order.
  int32_t child[kAtcodecChildCount];
  int32_t count;
  int32_t message;  // leaf: index in the message array
};

struct atcodec_tree_t {
  int32_t root;
  atcodec_array_t messages;  // atcodec_message_t
  atcodec_array_t pool;      // bytes: prefixes, tails and templates, each with its NUL
  atcodec_array_t nodes;     // atcodec_trie_node_t
};

// 0, or -1 when an allocation failed.
int32_t atcodec_init_tree(atcodec_tree_t* tree);
void atcodec_free_tree(atcodec_tree_t* tree);
// The hook run on a registry once it is initialised.
atcodec_tree_t* atcodec_tree_build(atcodec_tree_t* tree);

// The message id (the index of its leaf, valid for the registry's life), or -1.
int32_t atcodec_register_tree(atcodec_tree_t* tree, const char* templ, int32_t word_a,
                              atcodec_handler_t handler, int32_t word_b);
// A fixed text without handler.
int32_t atcodec_register_fixed_tree(atcodec_tree_t* tree, const char* templ);

// The whole template of a message id, NULL for an id that is not a message.
const char* atcodec_tree_template(const atcodec_tree_t* tree, int32_t id);

// Finds the template that matches the line (length bytes, the text up to and
// including its carriage return), calls its handler and sends the reply it
// asks for. 0 when a template matched: consumed is then the number of line
// characters it took. 1 when nothing matched.
int32_t atcodec_tree_dispatch(const atcodec_tree_t* tree, const uint8_t* line, int32_t length,
                              atcodec_write_op_t write, int32_t* consumed);
