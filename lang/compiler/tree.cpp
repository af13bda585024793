// Syntax-tree nodes: making, growing, copying and freeing them.
//
// A node owns its children array and its children; the value of a break,
// a continue or the NODE_EMPTY under a function label points at another
// node without owning it, so copies and removal never follow it.
#include <cstdint>
#include <cstring>

#include "engine/base/log.h"
#include "engine/base/mem.h"
#include "lang/compiler/compiler.h"

namespace {

enum : size_t {
    POOL_BLOCK_NODES = 2048,
    POOL_ARRAY_BLOCK = 256 * 1024,
    POOL_LINK = 16,  // room for the chain pointer at the start of a block
};

tree_pool *current_pool()
{
    return vel_compiler_state ? vel_compiler_state->pool : nullptr;
}

// The block after `block` in a chain kept in the order the blocks were
// made, or the chain's first block when `block` is null. A pool that was
// rewound hands out its blocks again before it makes new ones.
void *next_block(void *chain, void *block)
{
    return block ? *static_cast<void **>(block) : chain;
}

// A new block of `size` bytes linked after `block` (or as the chain's first).
void *append_block(void **chain, void *block, uint64_t size, const char *tag)
{
    void *b = bmem_new(size, tag);
    if (!b) return nullptr;
    *static_cast<void **>(b) = nullptr;
    if (block)
        *static_cast<void **>(block) = b;
    else
        *chain = b;
    return b;
}

tree_node *pool_node(tree_pool *p)
{
    if (p->free_nodes) {
        tree_node *n = p->free_nodes;
        p->free_nodes = reinterpret_cast<tree_node *>(n->children);
        return n;
    }
    if (p->node_left == 0) {
        void *block = next_block(p->node_blocks, p->node_block);
        if (!block) {
            block = append_block(&p->node_blocks, p->node_block,
                                 POOL_LINK + POOL_BLOCK_NODES * sizeof(tree_node), "node");
            if (!block) return nullptr;
        }
        p->node_block = block;
        p->node_next = reinterpret_cast<tree_node *>(static_cast<uint8_t *>(block) + POOL_LINK);
        p->node_left = POOL_BLOCK_NODES;
    }
    p->node_left--;
    return p->node_next++;
}

tree_node **pool_array(tree_pool *p, uint64_t slots)
{
    const uint64_t bytes = slots * sizeof(tree_node *);
    if (bytes + POOL_LINK > POOL_ARRAY_BLOCK) {
        // An array larger than a block is a block of its own, on a chain
        // of its own, newest first, so that rewinding can free it.
        uint8_t *block = static_cast<uint8_t *>(bmem_new(bytes + POOL_LINK, "resize_node"));
        if (!block) return nullptr;
        *reinterpret_cast<void **>(block) = p->large_arrays;
        p->large_arrays = block;
        return reinterpret_cast<tree_node **>(block + POOL_LINK);
    }
    if (bytes > p->array_left) {
        void *block = next_block(p->array_blocks, p->array_block);
        if (!block) {
            block = append_block(&p->array_blocks, p->array_block, POOL_ARRAY_BLOCK,
                                 "resize_node");
            if (!block) return nullptr;
        }
        p->array_block = block;
        p->array_next = static_cast<uint8_t *>(block) + POOL_LINK;
        p->array_left = POOL_ARRAY_BLOCK - POOL_LINK;
    }
    tree_node **a = reinterpret_cast<tree_node **>(p->array_next);
    p->array_next += bytes;
    p->array_left -= bytes;
    return a;
}

// A children array of `slots` entries for n, from the pool when n is a
// pooled node; its entries are not cleared.
tree_node **new_children(tree_node *n, uint64_t slots, const char *tag)
{
    tree_pool *p = n->pooled ? current_pool() : nullptr;
    if (p) return pool_array(p, slots);
    return bmem_new_array<tree_node *>(slots, tag);
}

void free_chain(void *block)
{
    while (block) {
        void *next = *static_cast<void **>(block);
        bmem_free(block);
        block = next;
    }
}

// Gives a node whose children are already gone back to where it came from.
void release_node(tree_node *n)
{
    tree_pool *p = n->pooled ? current_pool() : nullptr;
    if (p) {
        n->children = reinterpret_cast<tree_node **>(p->free_nodes);
        p->free_nodes = n;
        return;
    }
    bmem_free(n->children);
    bmem_free(n);
}

} // namespace

int tree_pool_start(vel_compiler *c)
{
    if (!c || c->pool) return -1;
    tree_pool *p = static_cast<tree_pool *>(bmem_new(sizeof(tree_pool), "node"));
    if (!p) return -1;
    std::memset(p, 0, sizeof(tree_pool));
    c->pool = p;
    return 0;
}

void tree_pool_free(vel_compiler *c)
{
    if (!c || !c->pool) return;
    free_chain(c->pool->node_blocks);
    free_chain(c->pool->array_blocks);
    free_chain(c->pool->large_arrays);
    bmem_free(c->pool);
    c->pool = nullptr;
}

void tree_pool_mark(vel_compiler *c)
{
    tree_pool *p = c ? c->pool : nullptr;
    if (!p) return;
    p->mark.node_block = p->node_block;
    p->mark.node_next = p->node_next;
    p->mark.node_left = p->node_left;
    p->mark.array_block = p->array_block;
    p->mark.array_next = p->array_next;
    p->mark.array_left = p->array_left;
    p->mark.large_arrays = p->large_arrays;
}

void tree_pool_rewind(vel_compiler *c)
{
    tree_pool *p = c ? c->pool : nullptr;
    if (!p) return;
    while (p->large_arrays && p->large_arrays != p->mark.large_arrays) {
        void *next = *static_cast<void **>(p->large_arrays);
        bmem_free(p->large_arrays);
        p->large_arrays = next;
    }
    // Nodes given back since the mark lie in the space handed out again
    // now; those given back before it are left to the end of the pool.
    p->free_nodes = nullptr;
    p->node_block = p->mark.node_block;
    p->node_next = p->mark.node_next;
    p->node_left = p->mark.node_left;
    p->array_block = p->mark.array_block;
    p->array_next = p->mark.array_next;
    p->array_left = p->mark.array_left;
}

tree_node *node(int32_t kind, int32_t count)
{
    if (count < 0) count = 0;
    tree_pool *p = current_pool();
    tree_node *n = p ? pool_node(p)
                     : static_cast<tree_node *>(bmem_new(sizeof(tree_node), "node"));
    if (!n) return nullptr;
    std::memset(n, 0, sizeof(tree_node));
    n->pooled = p != nullptr;
    n->kind = kind;
    if (count > 0) {
        n->children = new_children(n, (uint64_t)count, "node");
        if (!n->children) {
            release_node(n);
            return nullptr;
        }
        std::memset(n->children, 0, (size_t)count * sizeof(tree_node *));
        n->capacity = count;
    }
    n->count = count;
    return n;
}

void resize_node(tree_node *n, int32_t count)
{
    if (!n || count < 0) return;
    if (count > 0 && (!n->children || n->capacity < count)) {
        uint64_t slots = (uint64_t)count + 8;
        // A pooled array that grows leaves its old copy behind, so it grows
        // by doubling: a long statement list then costs twice its size, not
        // the square of it.
        if (n->pooled && slots < 2 * (uint64_t)n->capacity) slots = 2 * (uint64_t)n->capacity;
        if (slots > (uint64_t)INT32_MAX) return;
        tree_node **c;
        if (n->children && !n->pooled) {
            c = static_cast<tree_node **>(bmem_resize(n->children, slots * sizeof(tree_node *)));
        } else {
            // A pooled array cannot grow in place: the entries move to a
            // new one and the old one stays behind in the pool.
            c = new_children(n, slots, "resize_node");
            if (c && n->children) std::memcpy(c, n->children, (size_t)n->count * sizeof(tree_node *));
        }
        if (!c) return;
        n->children = c;
        n->capacity = (int32_t)slots;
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
void remove_children(tree_node *n)
{
    if (!n) return;
    for (int32_t i = 0; i < n->count; i++) {
        remove_tree(n->children[i]);
        n->children[i] = nullptr;
    }
    // A pooled array stays with the pool until the compilation ends.
    if (!n->pooled) bmem_free(n->children);
    n->children = nullptr;
    n->count = 0;
    n->capacity = 0;
}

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
        release_node(cur);
        if (!parent) return;
        cur = parent;
        parent = cur->children[cur->count];
        cur->children[cur->count] = nullptr;
    }
}
