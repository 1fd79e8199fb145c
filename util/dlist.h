// Copyright Vimo. An intrusive doubly linked list: each record carries its
// own two links (the members the template names), the list keeps its ends.
// No allocation and no locking: the owner serialises access.
#pragma once

template <class T, T *T::*Prev, T *T::*Next> struct dlist {
    T *head = nullptr;
    T *tail = nullptr;

    void append(T *x)
    {
        x->*Next = nullptr;
        x->*Prev = tail;
        if (tail)
            tail->*Next = x;
        else
            head = x;
        tail = x;
    }
    // Unlinks `x`, which is on this list; its links are cleared.
    void remove(T *x)
    {
        if (x->*Prev)
            (x->*Prev)->*Next = x->*Next;
        else
            head = x->*Next;
        if (x->*Next)
            (x->*Next)->*Prev = x->*Prev;
        else
            tail = x->*Prev;
        x->*Prev = x->*Next = nullptr;
    }
    bool contains(const T *x) const { return x->*Prev || x->*Next || head == x; }
};
