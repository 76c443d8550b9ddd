// snappypeer connects to the given address, decodes a snappy-framed stream
// until the other side half-closes, and sends the data back framed by the
// independent encoder.
package main

import (
	"fmt"
	"io"
	"net"
	"os"
	"time"

	"github.com/golang/snappy"
)

func fail(err error) {
	fmt.Fprintln(os.Stderr, "snappypeer:", err)
	os.Exit(1)
}

func main() {
	if len(os.Args) != 2 {
		fail(fmt.Errorf("usage: snappypeer ADDR"))
	}
	conn, err := net.DialTimeout("tcp", os.Args[1], 5*time.Second)
	if err != nil {
		fail(err)
	}
	defer conn.Close()
	conn.SetDeadline(time.Now().Add(20 * time.Second))

	data, err := io.ReadAll(snappy.NewReader(conn))
	if err != nil {
		fail(err)
	}
	w := snappy.NewBufferedWriter(conn)
	if _, err := w.Write(data); err != nil {
		fail(err)
	}
	if err := w.Close(); err != nil {
		fail(err)
	}
}
