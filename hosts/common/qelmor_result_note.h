/*
 * The result note both hosts give their access logs ($qelmor_result in
 * nginx, filter= in qelmor-serve): where a notification left the request,
 * in a word or two. "NEXT", "FINISHED:wrote=363", "NEXT:path=/srv/KAVRO.wmv",
 * "FINISHED:closed". Plain C, so that the nginx module and qelmor-serve
 * write it from one place and a log reads the same behind either host.
 */

#ifndef QELMOR_RESULT_NOTE_H
#define QELMOR_RESULT_NOTE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "isapi/Isapi4.h"

/* Room a note needs besides the diverted path it may carry. */
#define QELMOR_RESULT_NOTE_ROOM 64

static inline const char *
qelmor_status_name(uint32_t status)
{
    switch (status) {
    case SF_STATUS_REQ_NEXT_NOTIFICATION:
        return "NEXT";
    case SF_STATUS_REQ_HANDLED_NOTIFICATION:
        return "HANDLED";
    case SF_STATUS_REQ_FINISHED:
        return "FINISHED";
    case SF_STATUS_REQ_FINISHED_KEEP_CONN:
        return "FINISHED_KEEP_CONN";
    case SF_STATUS_REQ_ERROR:
        return "ERROR";
    case SF_STATUS_REQ_READ_NEXT:
        return "READ_NEXT";
    default:
        return NULL;
    }
}

/*
 * Writes the note into `buf`, which has QELMOR_RESULT_NOTE_ROOM + path_len
 * bytes at least, and returns its length; nothing is NUL-terminated. `path`
 * is the path the filter put in place of the mapped one, or NULL when it
 * left it. A status the filter has no business returning is written in hex,
 * so that the log shows what came back.
 */
static inline size_t
qelmor_result_note(char *buf, uint32_t status, size_t written,
    const char *path, size_t path_len)
{
    char        number[32];
    size_t      n, more;
    const char *name;

    name = qelmor_status_name(status);

    if (name != NULL) {
        n = strlen(name);
        memcpy(buf, name, n);

    } else {
        n = (size_t) snprintf(number, sizeof(number), "0x%08X",
                              (unsigned) status);
        memcpy(buf, number, n);
    }

    if (written != 0) {
        more = (size_t) snprintf(number, sizeof(number), ":wrote=%zu",
                                 written);
        memcpy(buf + n, number, more);
        n += more;

    } else if (path != NULL) {
        memcpy(buf + n, ":path=", sizeof(":path=") - 1);
        n += sizeof(":path=") - 1;
        memcpy(buf + n, path, path_len);
        n += path_len;

    } else if (status == SF_STATUS_REQ_FINISHED
               || status == SF_STATUS_REQ_FINISHED_KEEP_CONN)
    {
        memcpy(buf + n, ":closed", sizeof(":closed") - 1);
        n += sizeof(":closed") - 1;
    }

    return n;
}

#endif /* QELMOR_RESULT_NOTE_H */
