
/*
 * The check of a filter library's settings while nginx reads its
 * configuration, the library's life being what ngx_qelmor_module.c says.
 */


#include "ngx_http_qelmor.h"

#include <poll.h>
#include <time.h>


/*
 * How long the check of a settings file may hold nginx up (it reads one
 * small file), and how much of what the filter says then is kept.
 */
#define QELMOR_CHECK_TIME                10000
#define QELMOR_CHECK_SAID                8192


/*
 * The check of a settings file: GetFilterVersion in a child of the process
 * that reads the configuration, so that what it publishes stays in the
 * child. It answers on a pipe of its own; what the filter says on standard
 * error comes back on another, to be said at the directive when the file
 * is refused.
 */

static void
ngx_qelmor_check_child(ngx_qelmor_filter_t *filter, int said, int verdict)
{
    u_char               answer;
    HTTP_FILTER_VERSION  version;

    if (dup2(said, STDERR_FILENO) == -1) {
        _exit(2);
    }

    ngx_memzero(&version, sizeof(HTTP_FILTER_VERSION));
    version.dwServerFilterVersion = HTTP_FILTER_REVISION;

    answer = filter->get_filter_version(&version) != QELMOR_FALSE ? '1' : '0';

    if (write(verdict, &answer, 1) != 1) {
        _exit(2);
    }

    /* no atexit handlers, no stdio buffers of nginx's written twice */

    _exit(0);
}


/*
 * Forks the child with a pipe for what it says and one for its answer, and
 * gives back their reading ends; -1 when it cannot, said at the directive.
 */

static pid_t
ngx_qelmor_check_spawn(ngx_conf_t *cf, ngx_qelmor_filter_t *filter, int *out,
    int *verdict)
{
    int        said[2], answer[2];
    pid_t      pid;
    ngx_err_t  err;

    if (pipe(said) == -1) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, ngx_errno, "pipe() failed");
        return -1;
    }

    if (pipe(answer) == -1) {
        err = ngx_errno;
        (void) close(said[0]);
        (void) close(said[1]);
        ngx_conf_log_error(NGX_LOG_EMERG, cf, err, "pipe() failed");
        return -1;
    }

    pid = fork();

    if (pid == 0) {
        (void) close(said[0]);
        (void) close(answer[0]);
        ngx_qelmor_check_child(filter, said[1], answer[1]);
    }

    err = ngx_errno;
    (void) close(said[1]);
    (void) close(answer[1]);

    if (pid == -1) {
        (void) close(said[0]);
        (void) close(answer[0]);
        ngx_conf_log_error(NGX_LOG_EMERG, cf, err,
                           "fork() failed to check the settings of the "
                           "filter \"%V\"", &filter->path);
        return -1;
    }

    *out = said[0];
    *verdict = answer[0];

    return pid;
}


static ngx_msec_t
ngx_qelmor_clock(void)
{
    struct timespec  ts;

    (void) clock_gettime(CLOCK_MONOTONIC, &ts);

    return (ngx_msec_t) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}


/*
 * Reads both pipes to their ends, the answer byte into "answer" and what
 * the filter said into "said" up to its size (the rest is read and
 * dropped, so that the child never waits on a full pipe). NGX_AGAIN when
 * the time is up first.
 */

static ngx_int_t
ngx_qelmor_check_read(int out, int verdict, ngx_str_t *said, size_t size,
    u_char *answer, ngx_uint_t *dropped)
{
    u_char         *to, scratch[512];
    size_t          room;
    ssize_t         n;
    ngx_msec_t      deadline;
    ngx_msec_int_t  left;
    ngx_uint_t      i;
    struct pollfd   pfd[2];

    pfd[0].fd = out;
    pfd[0].events = POLLIN;
    pfd[1].fd = verdict;
    pfd[1].events = POLLIN;

    deadline = ngx_qelmor_clock() + QELMOR_CHECK_TIME;

    while (pfd[0].fd != -1 || pfd[1].fd != -1) {

        left = (ngx_msec_int_t) (deadline - ngx_qelmor_clock());

        if (left <= 0) {
            return NGX_AGAIN;
        }

        if (poll(pfd, 2, (int) left) == -1) {
            if (ngx_errno == NGX_EINTR) {
                continue;
            }

            return NGX_ERROR;
        }

        for (i = 0; i < 2; i++) {

            if (pfd[i].fd == -1 || pfd[i].revents == 0) {
                continue;
            }

            if (i == 0) {
                room = size - said->len;
                to = room ? said->data + said->len : scratch;
                room = room ? room : sizeof(scratch);

            } else {
                to = scratch;
                room = sizeof(scratch);
            }

            n = read(pfd[i].fd, to, room);

            if (n == -1 && ngx_errno == NGX_EINTR) {
                continue;
            }

            if (n <= 0) {
                pfd[i].fd = -1;
                continue;
            }

            if (i == 1) {
                *answer = *answer ? *answer : scratch[0];

            } else if (to == scratch) {
                *dropped = 1;

            } else {
                said->len += n;
            }
        }
    }

    return NGX_OK;
}


/*
 * Collects the child, giving it a second to end once its pipes are closed
 * and killing it then. -1 when its status is lost (SIGCHLD ignored, or a
 * child that would not die).
 */

static int
ngx_qelmor_check_reap(pid_t pid)
{
    int         status;
    pid_t       got;
    ngx_uint_t  tries;

    for (tries = 0; tries < 200; tries++) {

        if (tries == 100) {
            (void) kill(pid, SIGKILL);
        }

        got = waitpid(pid, &status, WNOHANG);

        if (got == pid) {
            return status;
        }

        if (got == -1 && ngx_errno != NGX_EINTR) {
            return -1;
        }

        if (got == 0) {
            ngx_msleep(10);
        }
    }

    return -1;
}


/* What the filter said while it refused, a line at a time. */

static void
ngx_qelmor_check_said(ngx_conf_t *cf, ngx_qelmor_filter_t *filter,
    ngx_str_t *said, ngx_uint_t dropped)
{
    u_char  *p, *last, *eol;

    for (p = said->data, last = said->data + said->len; p < last; p = eol + 1) {
        eol = ngx_strlchr(p, last, '\n');

        if (eol == NULL) {
            eol = last;
        }

        if (eol > p) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "%*s",
                               (size_t) (eol - p), p);
        }
    }

    if (dropped) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "the filter \"%V\" said more than the %uz bytes "
                           "above", &filter->path, said->len);
    }
}


/*
 * Why the check failed: the answer, else how reading it ended ("rc" and
 * "err"), else how the child did ("status").
 */

static void
ngx_qelmor_check_failed(ngx_conf_t *cf, ngx_qelmor_filter_t *filter,
    u_char answer, ngx_int_t rc, ngx_err_t err, int status)
{
    if (answer == '0') {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "the filter \"%V\" refused to register "
                           "(GetFilterVersion failed) with the settings "
                           "in \"%V\"", &filter->path, &filter->settings);

    } else if (rc == NGX_AGAIN) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "the filter \"%V\" did not finish reading its "
                           "settings in \"%V\" within %M ms",
                           &filter->path, &filter->settings,
                           (ngx_msec_t) QELMOR_CHECK_TIME);

    } else if (rc == NGX_ERROR) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, err,
                           "poll() failed while the filter \"%V\" checked "
                           "its settings", &filter->path);

    } else if (status != -1 && WIFSIGNALED(status)) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "the filter \"%V\" ended on signal %d while it "
                           "checked its settings in \"%V\"",
                           &filter->path, WTERMSIG(status),
                           &filter->settings);

    } else {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0,
                           "the filter \"%V\" gave no answer to the check "
                           "of its settings in \"%V\"",
                           &filter->path, &filter->settings);
    }
}


ngx_int_t
ngx_qelmor_check(ngx_conf_t *cf, ngx_qelmor_filter_t *filter)
{
    int          out, verdict, status;
    u_char       answer;
    pid_t        pid;
    ngx_err_t    err;
    ngx_int_t    rc;
    ngx_str_t    said;
    ngx_uint_t   dropped;

    said.len = 0;
    said.data = ngx_pnalloc(cf->temp_pool, QELMOR_CHECK_SAID);
    if (said.data == NULL) {
        return NGX_ERROR;
    }

    pid = ngx_qelmor_check_spawn(cf, filter, &out, &verdict);

    if (pid == -1) {
        return NGX_ERROR;
    }

    answer = 0;
    dropped = 0;

    rc = ngx_qelmor_check_read(out, verdict, &said, QELMOR_CHECK_SAID,
                               &answer, &dropped);
    err = ngx_errno;

    (void) close(out);
    (void) close(verdict);

    if (rc != NGX_OK) {
        (void) kill(pid, SIGKILL);
    }

    status = ngx_qelmor_check_reap(pid);

    if (answer == '1') {
        /* the registration at the commit says it all again */
        return NGX_OK;
    }

    ngx_qelmor_check_said(cf, filter, &said, dropped);
    ngx_qelmor_check_failed(cf, filter, answer, rc, err, status);

    return NGX_ERROR;
}
