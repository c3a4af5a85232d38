/* libpakso: an XML configuration store over libupnp's ixml document model.
 *
 * A store keeps one configuration file as an ixml document in memory and guards the
 * file against concurrent writers with fcntl locks; the file is always replaced whole
 * (written beside it, synced, renamed), so a crash leaves the old or the new content.
 * Every exported function is a plain C function; all state lives in the handle.
 */
#ifndef PAKSO_H
#define PAKSO_H

/* Debian's libixml is built with script support, which adds a field to every node
 * record; the header only matches the library with this defined. */
#if defined(IXML_H) && !defined(IXML_HAVE_SCRIPTSUPPORT)
#error "include pakso.h before upnp/ixml.h, or define IXML_HAVE_SCRIPTSUPPORT first"
#endif
#ifndef IXML_HAVE_SCRIPTSUPPORT
#define IXML_HAVE_SCRIPTSUPPORT 1
#endif
#include <stdint.h>
#include <stdio.h>
#include <upnp/ixml.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PAKSO_EXPORT __attribute__((visibility("default")))

typedef struct pakso_handle pakso_handle;

/* Change hook: event 0 added, 1 changed, 2 deleted, 3 destination path missing during
 * migration; path relative to the root element; old value or NULL. */
typedef void (*pakso_hook_fn)(pakso_handle *h, unsigned long event, const char *path, const char *old_value);

struct pakso_handle {
    int32_t locked;          /* 1 while the handle holds an fcntl lock on its file */
    int32_t type;            /* open type 0, 1 or 2 */
    char *path;              /* the path the store was opened on, or NULL */
    FILE *file;              /* the open file, or NULL */
    IXML_Document *document; /* the configuration document */
    int32_t dirty;           /* 1 once the document was changed */
    int32_t flushed;         /* 1 once pakso_flush wrote the file */
    pakso_hook_fn hook;      /* change hook, or NULL */
    char *prefix;            /* "/" root name "/", or NULL for the default "/cfg/" */
    int32_t prefix_len;      /* its length; 0 stands for 5 */
    char *backup;            /* the last backup name built, or NULL */
};

/* Store handles, files, locks and backup. */
PAKSO_EXPORT pakso_handle *pakso_open(const char *path, int type);
PAKSO_EXPORT int pakso_close(pakso_handle *h);
PAKSO_EXPORT int pakso_flush(pakso_handle *h);
PAKSO_EXPORT int pakso_rollback(pakso_handle *h);
PAKSO_EXPORT int pakso_load(pakso_handle *h, const char *text);
PAKSO_EXPORT char *pakso_print(pakso_handle *h);
PAKSO_EXPORT int pakso_dump(pakso_handle *h, int fd);
PAKSO_EXPORT int pakso_set_xroot(pakso_handle *h, const char *name);

/* Binary form. */
PAKSO_EXPORT int pakso_xml_to_buf(pakso_handle *h, char **buffer, uint32_t *length);
PAKSO_EXPORT int pakso_buf_to_xml(pakso_handle *h, const void *buffer, int length);
PAKSO_EXPORT int pakso_save_to_binfp(pakso_handle *h, const char *path, FILE *fp);
PAKSO_EXPORT int pakso_save_to_bin(pakso_handle *h, const char *path);
PAKSO_EXPORT int pakso_load_from_binfp(pakso_handle *h, FILE *fp);
PAKSO_EXPORT int pakso_load_from_bin(pakso_handle *h, const char *path);

/* Path language. */
PAKSO_EXPORT IXML_NodeList *ixmlNode_parsePath_PK(IXML_Node *node, char *path, char **rest);
PAKSO_EXPORT IXML_Element *ixmlNode_pathMakeNode_PK(IXML_Document *doc, IXML_NodeList *parents, char *rest,
                                                    IXML_Element **last);

/* Parameter model. */
PAKSO_EXPORT const char *pakso_get_param_value(pakso_handle *h, const char *module, const char *param,
                                               const char **option);
PAKSO_EXPORT const char *pakso_get_param_list_value(pakso_handle *h, const char *module, const char *param, int index,
                                                    const char **option);
PAKSO_EXPORT int pakso_count_param_list(pakso_handle *h, const char *module, const char *param);
PAKSO_EXPORT int pakso_set_param_value(pakso_handle *h, const char *module, const char *param, const char *value,
                                       const char *option);
PAKSO_EXPORT int pakso_set_param_list_value(pakso_handle *h, const char *module, const char *param, const char *value,
                                            const char *option, int index);
PAKSO_EXPORT int pakso_add_param_list_value(pakso_handle *h, const char *module, const char *param, const char *value,
                                            const char *option, int index);
PAKSO_EXPORT int pakso_del_param(pakso_handle *h, const char *module, const char *param);
PAKSO_EXPORT int pakso_del_param_list_value(pakso_handle *h, const char *module, const char *param, int index);
PAKSO_EXPORT int pakso_del_module(pakso_handle *h, const char *module);

/* Paths relative to the store's prefix. */
PAKSO_EXPORT int pakso_mkpath(pakso_handle *h, const char *path);
PAKSO_EXPORT int pakso_add(pakso_handle *h, const char *relpath, const char *value, const char *parentpath);
PAKSO_EXPORT int pakso_set(pakso_handle *h, const char *value, const char *path);
PAKSO_EXPORT int pakso_path_get(pakso_handle *h, const char **out, int index, int del, const char *path);
PAKSO_EXPORT int pakso_get(pakso_handle *h, const char **out, int index, const char *path);
PAKSO_EXPORT int pakso_cnt(pakso_handle *h, const char *path);
PAKSO_EXPORT int pakso_del(pakso_handle *h, const char *path);

/* Change hooks. */
PAKSO_EXPORT int pakso_reg_hook(pakso_handle *h, pakso_hook_fn fn);
PAKSO_EXPORT int pakso_unreg_hook(pakso_handle *h);
PAKSO_EXPORT int pakso_hook(pakso_handle *h, int event, IXML_Node *node, const char *attribute, const char *old_value);

/* Content copy and migration between stores. */
PAKSO_EXPORT int pakso_get_content(pakso_handle *src, pakso_handle *dst, const char *path);
PAKSO_EXPORT int pakso_set_content(pakso_handle *dst, pakso_handle *src, int flags, const char *path);
PAKSO_EXPORT int pakso_add_content(pakso_handle *dst, pakso_handle *src, int flags, const char *path);
PAKSO_EXPORT int pakso_migrate_content(pakso_handle *dst, pakso_handle *src, int flags, const char *path);

/* Document model additions. */
typedef struct pakso_membuf {
    char *buf;       /* NUL-terminated text, or NULL while empty */
    size_t length;   /* bytes of text */
    size_t capacity; /* bytes allocated */
} pakso_membuf;

PAKSO_EXPORT int ixmlParseBufferEx_PK(const char *text, IXML_Document **doc);
PAKSO_EXPORT int ixmlLoadDocumentEx_PK(const char *path, IXML_Document **doc);
PAKSO_EXPORT int Parser_LoadDocument_PK(IXML_Document **doc, const char *text_or_path, int is_file);
PAKSO_EXPORT int ixmlCreateDocumentEx_PK(IXML_Document **doc);
PAKSO_EXPORT int ixmlDocument_createCommentNodeEx_PK(IXML_Document *doc, const char *text, IXML_Node **node);
PAKSO_EXPORT void ixmlComment_init(IXML_Node *node);
PAKSO_EXPORT void ixmlComment_free(IXML_Node *node);
PAKSO_EXPORT int ixmlNode_removeNode_PK(IXML_Node *node);
PAKSO_EXPORT IXML_NodeList *ixmlNode_getChildsByTagName_PK(IXML_Node *node, const char *tag);
PAKSO_EXPORT int ixmlNode_getChildsByTagNameRecursive_PK(IXML_Node *first, const char *tag, IXML_NodeList **list);
PAKSO_EXPORT char *ixmlPrintNode_PK(IXML_Node *node);
PAKSO_EXPORT int ixmlPrintDomTree_PK(IXML_Node *node, pakso_membuf *buf);
PAKSO_EXPORT int ixmlPrintDomTreeRecursive_PK(IXML_Node *node, pakso_membuf *buf, int depth);
PAKSO_EXPORT char *ixmlNodetoString_PK(IXML_Node *node);
PAKSO_EXPORT int ixmlDomTreetoString_PK(IXML_Node *node, pakso_membuf *buf);
/* Releases a node with everything below it, without recursion (ixml's own release
 * recurses along children and siblings). */
PAKSO_EXPORT void ixmlNode_free_PK(IXML_Node *node);
/* The store's deep copy, owned by doc: comments kept, siblings walked in a loop. */
PAKSO_EXPORT IXML_Node *ixmlNode_cloneNode_PK(IXML_Document *doc, IXML_Node *node);

#ifdef __cplusplus
}
#endif
#endif
