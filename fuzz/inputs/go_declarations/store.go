// Package store keeps things.
package store

import (
	"fmt"
	"strings"
)

// Store keeps things.
type Store[T any] struct {
	items map[string]T
}

type (
	// A is a number.
	A int
	B string
)

const limit = 3

var names = []string{"a", "b"}

// Put files an item.
func (s *Store[T]) Put(key string, item T) {
	s.items[strings.ToLower(key)] = item
}

func Describe(s fmt.Stringer) string { return s.String() }
