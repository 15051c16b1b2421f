/*
 * The decision note: a private ServerSupportFunction request by which the
 * filter tells the server how it decided each notification, passes
 * included, for the server's counters and logs. IIS knows no such request
 * and answers FALSE (ERROR_INVALID_PARAMETER), which the filter ignores;
 * nothing of it reaches a client. C and C++, like Isapi4.h.
 */
#ifndef QELMOR_ISAPI_DECISION_NOTE_H
#define QELMOR_ISAPI_DECISION_NOTE_H

#include "isapi/Isapi4.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Far from IIS's own SF_REQ_* codes, which count up from 0. */
#define QELMOR_SF_REQ_DECISION_NOTE 0x514C0001u

/* The class a decision was made in; OTHER_HOST: not examined at all. */
#define QELMOR_CLASS_NONE 0u
#define QELMOR_CLASS_COMMON 1u
#define QELMOR_CLASS_ADVANCED 2u
#define QELMOR_CLASS_MEDIA 3u
#define QELMOR_CLASS_SUPER 4u
#define QELMOR_CLASS_OTHER_HOST 5u
#define QELMOR_CLASS_COUNT 6u

/* The settings ask for the reason in the server's log (ReasonLog, or
 * ReasonHeader, which also sends it to the client). */
#define QELMOR_NOTE_LOG_REASON 0x1u

/* Passed as pData; ul1 and ul2 are 0. Valid during the call only: a server
 * copies what it keeps (the reason is static text of the filter). */
typedef struct _QELMOR_DECISION_NOTE {
    uint32_t cb;        /* sizeof(QELMOR_DECISION_NOTE): later fields go after */
    uint32_t fileClass; /* QELMOR_CLASS_* */
    int32_t passed;     /* nonzero: the request went on unchanged */
    uint32_t flags;     /* QELMOR_NOTE_* */
    const char* reason; /* the reason code, "token-missing", "friendly-referer", ... */
} QELMOR_DECISION_NOTE;

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif
