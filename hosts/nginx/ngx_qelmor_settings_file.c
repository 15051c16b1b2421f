
/*
 * The filter's rule for its settings file, in C (see the header).
 */


#include "ngx_qelmor_settings_file.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>


int
ngx_qelmor_is_filter_file(const char *path)
{
    const char  *slash;

    slash = strrchr(path, '/');

    /* "/usr/lib/qelmor.so" compares "qelmor.so"; a path with no slash is compared whole, and one
       ending in a slash compares an empty name, which never matches. */
    return strcmp(slash ? slash + 1 : path, QELMOR_FILTER_FILE_NAME) == 0;
}


size_t
ngx_qelmor_settings_path(const char *library, const char *executable,
    char *out, size_t size)
{
    size_t       dir, len;
    const char  *beside, *slash;

    beside = ngx_qelmor_is_filter_file(library) ? library : executable;

    /* the folder keeps its final slash; without one the name stands alone */

    slash = strrchr(beside, '/');
    /* For "/usr/sbin/nginx" the slash is at 9, so dir is 10 and len is 10 + 9 = 19, giving
       "/usr/sbin/KAVRO.ini"; sizeof counts the terminating zero, hence the minus one. */
    dir = slash ? (size_t) (slash + 1 - beside) : 0;
    len = dir + sizeof(QELMOR_SETTINGS_FILE_NAME) - 1;

    /* Size must exceed len to hold the zero too; when it is smaller, or out is NULL, nothing is
       written but the length still comes back, so a caller can ask first. */
    if (out != NULL && size > len) {
        memcpy(out, beside, dir);
        memcpy(out + dir, QELMOR_SETTINGS_FILE_NAME,
               sizeof(QELMOR_SETTINGS_FILE_NAME));
    }

    return len;
}


ngx_qelmor_settings_state_e
ngx_qelmor_settings_state(const char *path, int *err)
{
    struct stat  st;

    *err = 0;

    if (stat(path, &st) == -1) {
        *err = errno;
        /* Only ENOENT and ENOTDIR count as missing; any other failure, EACCES on a folder on the
           way for one, is unexamined. */
        return (*err == ENOENT || *err == ENOTDIR)
               ? NGX_QELMOR_SETTINGS_MISSING : NGX_QELMOR_SETTINGS_UNEXAMINED;
    }

    /* Err stays 0 here, since stat succeeded. */
    if (!S_ISREG(st.st_mode)) {
        return NGX_QELMOR_SETTINGS_NOT_REGULAR;
    }

    if (access(path, R_OK) != 0) {
        *err = errno;
        return NGX_QELMOR_SETTINGS_UNREADABLE;
    }

    return NGX_QELMOR_SETTINGS_PRESENT;
}


const char *
ngx_qelmor_settings_problem(ngx_qelmor_settings_state_e state)
{
    switch (state) {
    case NGX_QELMOR_SETTINGS_PRESENT:
        return NULL;
    case NGX_QELMOR_SETTINGS_MISSING:
        return "does not exist";
    case NGX_QELMOR_SETTINGS_NOT_REGULAR:
        return "is not a regular file";
    case NGX_QELMOR_SETTINGS_UNEXAMINED:
        return "cannot be examined";
    /* Covers UNREADABLE and any value outside the enum. */
    default:
        return "cannot be read";
    }
}
