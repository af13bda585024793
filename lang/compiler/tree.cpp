// Syntax-tree nodes: making, growing, copying and freeing them.
//
// A node owns its children array and its children; the value of a break,
// a continue or the NODE_EMPTY under a function label points at another
// node without owning it, so copies and removal never follow it.
#include <cstring>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "lang/compiler/compiler.h"

namespace {

uint64_t children_capacity(const tree_node *n)
{
    return bmem_get_size(n->children) / sizeof(tree_node *);
}

} // namespace

tree_node *node(int32_t kind, int32_t count)
{
    if (count < 0) count = 0;
    tree_node *n = static_cast<tree_node *>(bmem_new(sizeof(tree_node), "node"));
    if (!n) return nullptr;
    std::memset(n, 0, sizeof(tree_node));
    n->kind = kind;
    if (count > 0) {
        n->children = bmem_new_array<tree_node *>((uint64_t)count, "node");
        if (!n->children) {
            bmem_free(n);
            return nullptr;
        }
        std::memset(n->children, 0, (size_t)count * sizeof(tree_node *));
    }
    n->count = count;
    return n;
}

// A failed allocation leaves the node as it was, count included, so that a
// caller can tell by the count whether the slots are there.
void resize_node(tree_node *n, int32_t count)
{
    if (!n || count < 0) return;
    if (!n->children) {
        if (count > 0) {
            const uint64_t slots = (uint64_t)count + 8;
            tree_node **c = bmem_new_array<tree_node *>(slots, "resize_node");
            if (!c) return;
            std::memset(c, 0, slots * sizeof(tree_node *));
            n->children = c;
        }
    } else if (children_capacity(n) < (uint64_t)count) {
        const uint64_t slots = (uint64_t)count + 8;
        tree_node **c =
            static_cast<tree_node **>(bmem_resize(n->children, slots * sizeof(tree_node *)));
        if (!c) return;
        n->children = c;
    }
    // Slots between the old and the new count start empty.
    for (int32_t i = n->count; i < count; i++)
        n->children[i] = nullptr;
    n->count = count;
}

tree_node *new_load_local_node(int32_t offset)
{
    tree_node *n = node(NODE_LOAD_LOCAL, 0);
    if (n) n->value.i = offset;
    return n;
}

tree_node *new_load_var_node(int32_t var)
{
    tree_node *n = node(NODE_LOAD_VAR, 0);
    if (n) n->value.i = var;
    return n;
}

// Iterative for the same reason as remove_tree: the copied expression may
// be a chain of operators thousands of levels deep.
tree_node *clone_tree(const tree_node *n)
{
    if (!n) return nullptr;
    struct frame {
        const tree_node *src;
        tree_node *dst;
        int32_t next;
    };
    uint64_t cap = 32;
    frame *stack = bmem_new_array<frame>(cap, "clone_tree");
    if (!stack) return nullptr;
    tree_node *root = node(n->kind, n->count);
    if (!root) {
        bmem_free(stack);
        return nullptr;
    }
    root->flags = n->flags;
    root->value = n->value;
    uint64_t depth = 1;
    stack[0] = {n, root, 0};
    while (depth > 0) {
        frame *top = &stack[depth - 1];
        if (top->next >= top->src->count) {
            depth--;
            continue;
        }
        const int32_t i = top->next++;
        const tree_node *s = top->src->children[i];
        if (!s) continue;
        tree_node *d = node(s->kind, s->count);
        if (!d) {
            remove_tree(root);
            bmem_free(stack);
            return nullptr;
        }
        d->flags = s->flags;
        d->value = s->value;
        top->dst->children[i] = d;
        if (s->count == 0) continue;
        if (depth == cap) {
            frame *grown = static_cast<frame *>(bmem_resize(stack, cap * 2 * sizeof(frame)));
            if (!grown) {
                remove_tree(root);
                bmem_free(stack);
                return nullptr;
            }
            stack = grown;
            cap *= 2;
        }
        stack[depth++] = {s, d, 0};
    }
    bmem_free(stack);
    return root;
}

// The walk needs no stack of its own: a long chain of left-associative
// operators makes a tree as deep as the chain is long, deeper than the
// machine stack would allow. Children are freed from the last one down;
// while a node waits for a child, the slot that child occupied (the one at
// the node's reduced count) holds the link back to the node's parent.
void remove_tree(tree_node *n)
{
    if (!n) return;
    tree_node *parent = nullptr;
    tree_node *cur = n;
    for (;;) {
        while (cur->count > 0) {
            tree_node *child = cur->children[--cur->count];
            if (!child) continue;
            cur->children[cur->count] = parent;
            parent = cur;
            cur = child;
        }
        bmem_free(cur->children);
        bmem_free(cur);
        if (!parent) return;
        cur = parent;
        parent = cur->children[cur->count];
        cur->children[cur->count] = nullptr;
    }
}
