#pragma once
// Intrusive singly and doubly linked lists and tail queues (the BSD
// <sys/queue.h> macros). Every element embeds its links; nothing allocates.

// Singly linked list.
#define SLIST_HEAD(name, type)                                                 \
	struct name {                                                          \
		struct type *slh_first;                                        \
	}
#define SLIST_HEAD_INITIALIZER(head) {nullptr}
#define SLIST_ENTRY(type)                                                      \
	struct {                                                               \
		struct type *sle_next;                                         \
	}
#define SLIST_FIRST(head) ((head)->slh_first)
#define SLIST_EMPTY(head) ((head)->slh_first == nullptr)
#define SLIST_NEXT(elm, field) ((elm)->field.sle_next)
#define SLIST_INIT(head) ((head)->slh_first = nullptr)
#define SLIST_FOREACH(var, head, field)                                        \
	for ((var) = SLIST_FIRST(head); (var); (var) = SLIST_NEXT(var, field))
#define SLIST_INSERT_HEAD(head, elm, field)                                    \
	do {                                                                   \
		SLIST_NEXT(elm, field) = SLIST_FIRST(head);                    \
		SLIST_FIRST(head) = (elm);                                     \
	} while (0)
#define SLIST_INSERT_AFTER(slistelm, elm, field)                               \
	do {                                                                   \
		SLIST_NEXT(elm, field) = SLIST_NEXT(slistelm, field);          \
		SLIST_NEXT(slistelm, field) = (elm);                           \
	} while (0)
#define SLIST_REMOVE_HEAD(head, field)                                         \
	(SLIST_FIRST(head) = SLIST_NEXT(SLIST_FIRST(head), field))
#define SLIST_REMOVE(head, elm, type, field)                                   \
	do {                                                                   \
		if (SLIST_FIRST(head) == (elm)) {                              \
			SLIST_REMOVE_HEAD(head, field);                        \
		} else {                                                       \
			struct type *curelm = SLIST_FIRST(head);               \
			while (SLIST_NEXT(curelm, field) != (elm))             \
				curelm = SLIST_NEXT(curelm, field);            \
			SLIST_NEXT(curelm, field) =                            \
			    SLIST_NEXT(SLIST_NEXT(curelm, field), field);      \
		}                                                              \
	} while (0)

// Singly linked tail queue.
#define STAILQ_HEAD(name, type)                                                \
	struct name {                                                          \
		struct type *stqh_first;                                       \
		struct type **stqh_last;                                       \
	}
#define STAILQ_HEAD_INITIALIZER(head) {nullptr, &(head).stqh_first}
#define STAILQ_ENTRY(type)                                                     \
	struct {                                                               \
		struct type *stqe_next;                                        \
	}
#define STAILQ_FIRST(head) ((head)->stqh_first)
#define STAILQ_EMPTY(head) ((head)->stqh_first == nullptr)
#define STAILQ_NEXT(elm, field) ((elm)->field.stqe_next)
#define STAILQ_INIT(head)                                                      \
	do {                                                                   \
		STAILQ_FIRST(head) = nullptr;                                  \
		(head)->stqh_last = &STAILQ_FIRST(head);                       \
	} while (0)
#define STAILQ_FOREACH(var, head, field)                                       \
	for ((var) = STAILQ_FIRST(head); (var); (var) = STAILQ_NEXT(var, field))
#define STAILQ_INSERT_HEAD(head, elm, field)                                   \
	do {                                                                   \
		if ((STAILQ_NEXT(elm, field) = STAILQ_FIRST(head)) == nullptr) \
			(head)->stqh_last = &STAILQ_NEXT(elm, field);          \
		STAILQ_FIRST(head) = (elm);                                    \
	} while (0)
#define STAILQ_INSERT_TAIL(head, elm, field)                                   \
	do {                                                                   \
		STAILQ_NEXT(elm, field) = nullptr;                             \
		*(head)->stqh_last = (elm);                                    \
		(head)->stqh_last = &STAILQ_NEXT(elm, field);                  \
	} while (0)
#define STAILQ_REMOVE_HEAD(head, field)                                        \
	do {                                                                   \
		if ((STAILQ_FIRST(head) =                                      \
			 STAILQ_NEXT(STAILQ_FIRST(head), field)) == nullptr)   \
			(head)->stqh_last = &STAILQ_FIRST(head);               \
	} while (0)

// Doubly linked list.
#define LIST_HEAD(name, type)                                                  \
	struct name {                                                          \
		struct type *lh_first;                                         \
	}
#define LIST_HEAD_INITIALIZER(head) {nullptr}
#define LIST_ENTRY(type)                                                       \
	struct {                                                               \
		struct type *le_next;                                          \
		struct type **le_prev;                                         \
	}
#define LIST_FIRST(head) ((head)->lh_first)
#define LIST_EMPTY(head) ((head)->lh_first == nullptr)
#define LIST_NEXT(elm, field) ((elm)->field.le_next)
#define LIST_INIT(head) (LIST_FIRST(head) = nullptr)
#define LIST_FOREACH(var, head, field)                                         \
	for ((var) = LIST_FIRST(head); (var); (var) = LIST_NEXT(var, field))
#define LIST_FOREACH_SAFE(var, head, field, tvar)                              \
	for ((var) = LIST_FIRST(head);                                         \
	     (var) && ((tvar) = LIST_NEXT(var, field), 1); (var) = (tvar))
#define LIST_INSERT_HEAD(head, elm, field)                                     \
	do {                                                                   \
		if ((LIST_NEXT(elm, field) = LIST_FIRST(head)) != nullptr)     \
			LIST_FIRST(head)->field.le_prev = &LIST_NEXT(elm, field); \
		LIST_FIRST(head) = (elm);                                      \
		(elm)->field.le_prev = &LIST_FIRST(head);                      \
	} while (0)
#define LIST_INSERT_AFTER(listelm, elm, field)                                 \
	do {                                                                   \
		if ((LIST_NEXT(elm, field) = LIST_NEXT(listelm, field)) != nullptr) \
			LIST_NEXT(listelm, field)->field.le_prev =             \
			    &LIST_NEXT(elm, field);                            \
		LIST_NEXT(listelm, field) = (elm);                             \
		(elm)->field.le_prev = &LIST_NEXT(listelm, field);             \
	} while (0)
#define LIST_INSERT_BEFORE(listelm, elm, field)                                \
	do {                                                                   \
		(elm)->field.le_prev = (listelm)->field.le_prev;               \
		LIST_NEXT(elm, field) = (listelm);                             \
		*(listelm)->field.le_prev = (elm);                             \
		(listelm)->field.le_prev = &LIST_NEXT(elm, field);             \
	} while (0)
#define LIST_REMOVE(elm, field)                                                \
	do {                                                                   \
		if (LIST_NEXT(elm, field) != nullptr)                          \
			LIST_NEXT(elm, field)->field.le_prev =                 \
			    (elm)->field.le_prev;                              \
		*(elm)->field.le_prev = LIST_NEXT(elm, field);                 \
	} while (0)

// Doubly linked tail queue.
#define TAILQ_HEAD(name, type)                                                 \
	struct name {                                                          \
		struct type *tqh_first;                                        \
		struct type **tqh_last;                                        \
	}
#define TAILQ_HEAD_INITIALIZER(head) {nullptr, &(head).tqh_first}
#define TAILQ_ENTRY(type)                                                      \
	struct {                                                               \
		struct type *tqe_next;                                         \
		struct type **tqe_prev;                                        \
	}
#define TAILQ_FIRST(head) ((head)->tqh_first)
#define TAILQ_EMPTY(head) ((head)->tqh_first == nullptr)
#define TAILQ_NEXT(elm, field) ((elm)->field.tqe_next)
#define TAILQ_LAST(head, headname)                                             \
	(*(((struct headname *)((head)->tqh_last))->tqh_last))
#define TAILQ_PREV(elm, headname, field)                                       \
	(*(((struct headname *)((elm)->field.tqe_prev))->tqh_last))
#define TAILQ_INIT(head)                                                       \
	do {                                                                   \
		TAILQ_FIRST(head) = nullptr;                                   \
		(head)->tqh_last = &TAILQ_FIRST(head);                         \
	} while (0)
#define TAILQ_FOREACH(var, head, field)                                        \
	for ((var) = TAILQ_FIRST(head); (var); (var) = TAILQ_NEXT(var, field))
#define TAILQ_FOREACH_SAFE(var, head, field, tvar)                             \
	for ((var) = TAILQ_FIRST(head);                                        \
	     (var) && ((tvar) = TAILQ_NEXT(var, field), 1); (var) = (tvar))
#define TAILQ_FOREACH_REVERSE(var, head, headname, field)                      \
	for ((var) = TAILQ_LAST(head, headname); (var);                        \
	     (var) = TAILQ_PREV(var, headname, field))
#define TAILQ_INSERT_HEAD(head, elm, field)                                    \
	do {                                                                   \
		if ((TAILQ_NEXT(elm, field) = TAILQ_FIRST(head)) != nullptr)   \
			TAILQ_FIRST(head)->field.tqe_prev = &TAILQ_NEXT(elm, field); \
		else                                                           \
			(head)->tqh_last = &TAILQ_NEXT(elm, field);            \
		TAILQ_FIRST(head) = (elm);                                     \
		(elm)->field.tqe_prev = &TAILQ_FIRST(head);                    \
	} while (0)
#define TAILQ_INSERT_TAIL(head, elm, field)                                    \
	do {                                                                   \
		TAILQ_NEXT(elm, field) = nullptr;                              \
		(elm)->field.tqe_prev = (head)->tqh_last;                      \
		*(head)->tqh_last = (elm);                                     \
		(head)->tqh_last = &TAILQ_NEXT(elm, field);                    \
	} while (0)
#define TAILQ_INSERT_AFTER(head, listelm, elm, field)                          \
	do {                                                                   \
		if ((TAILQ_NEXT(elm, field) = TAILQ_NEXT(listelm, field)) != nullptr) \
			TAILQ_NEXT(elm, field)->field.tqe_prev =               \
			    &TAILQ_NEXT(elm, field);                           \
		else                                                           \
			(head)->tqh_last = &TAILQ_NEXT(elm, field);            \
		TAILQ_NEXT(listelm, field) = (elm);                            \
		(elm)->field.tqe_prev = &TAILQ_NEXT(listelm, field);           \
	} while (0)
#define TAILQ_INSERT_BEFORE(listelm, elm, field)                               \
	do {                                                                   \
		(elm)->field.tqe_prev = (listelm)->field.tqe_prev;             \
		TAILQ_NEXT(elm, field) = (listelm);                            \
		*(listelm)->field.tqe_prev = (elm);                            \
		(listelm)->field.tqe_prev = &TAILQ_NEXT(elm, field);           \
	} while (0)
#define TAILQ_REMOVE(head, elm, field)                                         \
	do {                                                                   \
		if ((TAILQ_NEXT(elm, field)) != nullptr)                       \
			TAILQ_NEXT(elm, field)->field.tqe_prev =               \
			    (elm)->field.tqe_prev;                             \
		else                                                           \
			(head)->tqh_last = (elm)->field.tqe_prev;              \
		*(elm)->field.tqe_prev = TAILQ_NEXT(elm, field);               \
	} while (0)
#define TAILQ_CONCAT(head1, head2, field)                                      \
	do {                                                                   \
		if (!TAILQ_EMPTY(head2)) {                                     \
			*(head1)->tqh_last = (head2)->tqh_first;               \
			(head2)->tqh_first->field.tqe_prev = (head1)->tqh_last; \
			(head1)->tqh_last = (head2)->tqh_last;                 \
			TAILQ_INIT(head2);                                     \
		}                                                              \
	} while (0)
