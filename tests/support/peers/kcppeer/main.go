// Test peer for the KCP session tests, built on the independent Go library.
//
//	kcppeer echo <listen addr> <sndwnd> <rcvwnd> <drop percent>
//	    listens (10 data + 3 parity shards, no packet encryption), prints
//	    "port <n>" and echoes every accepted session until it ends; the given
//	    share of its outgoing datagrams is dropped on purpose.
//	kcppeer send <remote addr> <bytes>
//	    dials, writes <bytes> pseudo-random bytes, reads them back, compares,
//	    and exits 0 when they matched.
//	kcppeer sink <listen addr> <bytes>
//	    listens with the connector's settings, prints "port <n>", reads
//	    <bytes> from the first session, answers one byte and exits.
//	kcppeer selftest <bytes>
//	    sends <bytes> one way between two Go sessions on loopback with the
//	    connector's settings and prints "ms <elapsed>" (a benchmark baseline).
//	kcppeer golden
//	    prints the Reed-Solomon test vectors the C++ unit test checks.
package main

import (
	"bytes"
	"fmt"
	"io"
	"math/rand"
	"net"
	"os"
	"strconv"
	"sync"
	"time"

	"github.com/klauspost/reedsolomon"
	"github.com/xtaci/kcp-go"
)

func configure(s *kcp.UDPSession, sndwnd, rcvwnd int) {
	s.SetStreamMode(true)
	s.SetWriteDelay(true)
	s.SetNoDelay(1, 20, 2, 1)
	s.SetWindowSize(sndwnd, rcvwnd)
	s.SetMtu(1350)
	s.SetACKNoDelay(false)
}

// lossyConn drops a share of the datagrams it sends.
type lossyConn struct {
	net.PacketConn
	mu      sync.Mutex
	rng     *rand.Rand
	percent int
}

func (c *lossyConn) WriteTo(b []byte, addr net.Addr) (int, error) {
	c.mu.Lock()
	drop := c.rng.Intn(100) < c.percent
	c.mu.Unlock()
	if drop {
		return len(b), nil
	}
	return c.PacketConn.WriteTo(b, addr)
}

func atoi(s string) int {
	n, err := strconv.Atoi(s)
	if err != nil {
		fmt.Fprintln(os.Stderr, "bad number:", s)
		os.Exit(2)
	}
	return n
}

func echo(addr string, sndwnd, rcvwnd, drop int) {
	udp, err := net.ListenPacket("udp", addr)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	var conn net.PacketConn = udp
	if drop > 0 {
		conn = &lossyConn{PacketConn: udp, rng: rand.New(rand.NewSource(7)), percent: drop}
	}
	l, err := kcp.ServeConn(nil, 10, 3, conn)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Printf("port %d\n", udp.LocalAddr().(*net.UDPAddr).Port)
	os.Stdout.Sync()
	for {
		s, err := l.AcceptKCP()
		if err != nil {
			return
		}
		configure(s, sndwnd, rcvwnd)
		go func() {
			defer s.Close()
			buf := make([]byte, 64*1024)
			for {
				s.SetReadDeadline(time.Now().Add(30 * time.Second))
				n, err := s.Read(buf)
				if err != nil {
					return
				}
				if _, err := s.Write(buf[:n]); err != nil {
					return
				}
			}
		}()
	}
}

func send(addr string, size int) int {
	s, err := kcp.DialWithOptions(addr, nil, 10, 3)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 1
	}
	defer s.Close()
	configure(s, 128, 512)
	data := make([]byte, size)
	rand.New(rand.NewSource(11)).Read(data)
	s.SetDeadline(time.Now().Add(60 * time.Second))
	go func() {
		for i := 0; i < len(data); i += 32 * 1024 {
			end := i + 32*1024
			if end > len(data) {
				end = len(data)
			}
			if _, err := s.Write(data[i:end]); err != nil {
				return
			}
		}
	}()
	back := make([]byte, size)
	if _, err := io.ReadFull(s, back); err != nil {
		fmt.Fprintln(os.Stderr, "read back:", err)
		return 1
	}
	if !bytes.Equal(back, data) {
		fmt.Fprintln(os.Stderr, "echoed bytes differ")
		return 1
	}
	return 0
}

func listenConnector(addr string) *kcp.Listener {
	l, err := kcp.ListenWithOptions(addr, nil, 10, 3)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	l.SetReadBuffer(4 << 20)
	l.SetWriteBuffer(4 << 20)
	return l
}

func sink(addr string, size int) int {
	l := listenConnector(addr)
	fmt.Printf("port %d\n", l.Addr().(*net.UDPAddr).Port)
	os.Stdout.Sync()
	s, err := l.AcceptKCP()
	if err != nil {
		return 1
	}
	configure(s, 128, 512)
	s.SetDeadline(time.Now().Add(120 * time.Second))
	if _, err := io.CopyN(io.Discard, s, int64(size)); err != nil {
		fmt.Fprintln(os.Stderr, "sink:", err)
		return 1
	}
	s.Write([]byte{'k'})
	time.Sleep(200 * time.Millisecond) // let the answer go out before the socket closes
	return 0
}

func selftest(size int) int {
	l := listenConnector("127.0.0.1:0")
	done := make(chan error, 1)
	go func() {
		s, err := l.AcceptKCP()
		if err != nil {
			done <- err
			return
		}
		configure(s, 128, 512)
		_, err = io.CopyN(io.Discard, s, int64(size))
		done <- err
	}()
	c, err := kcp.DialWithOptions(l.Addr().String(), nil, 10, 3)
	if err != nil {
		return 1
	}
	configure(c, 128, 512)
	c.SetReadBuffer(4 << 20)
	c.SetWriteBuffer(4 << 20)
	start := time.Now()
	go func() {
		buf := make([]byte, 64*1024)
		for sent := 0; sent < size; sent += len(buf) {
			if _, err := c.Write(buf); err != nil {
				return
			}
		}
	}()
	if err := <-done; err != nil {
		fmt.Fprintln(os.Stderr, "selftest:", err)
		return 1
	}
	fmt.Printf("ms %d\n", time.Since(start).Milliseconds())
	return 0
}

// golden prints shard sets and their parity, one line per set:
// "<data shards> <parity shards> <shard len> <hex of data shards> <hex of parity shards>".
func golden() {
	cases := [][3]int{{10, 3, 64}, {10, 3, 1}, {4, 2, 33}, {1, 1, 8}, {20, 10, 17}}
	rng := rand.New(rand.NewSource(2024))
	for _, c := range cases {
		enc, err := reedsolomon.New(c[0], c[1])
		if err != nil {
			panic(err)
		}
		shards := make([][]byte, c[0]+c[1])
		for i := range shards {
			shards[i] = make([]byte, c[2])
			if i < c[0] {
				rng.Read(shards[i])
			}
		}
		if err := enc.Encode(shards); err != nil {
			panic(err)
		}
		fmt.Printf("%d %d %d %x %x\n", c[0], c[1], c[2], bytes.Join(shards[:c[0]], nil), bytes.Join(shards[c[0]:], nil))
	}
}

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: kcppeer echo|send|golden ...")
		os.Exit(2)
	}
	switch os.Args[1] {
	case "echo":
		if len(os.Args) != 6 {
			os.Exit(2)
		}
		echo(os.Args[2], atoi(os.Args[3]), atoi(os.Args[4]), atoi(os.Args[5]))
	case "send":
		if len(os.Args) != 4 {
			os.Exit(2)
		}
		os.Exit(send(os.Args[2], atoi(os.Args[3])))
	case "sink":
		if len(os.Args) != 4 {
			os.Exit(2)
		}
		os.Exit(sink(os.Args[2], atoi(os.Args[3])))
	case "selftest":
		if len(os.Args) != 3 {
			os.Exit(2)
		}
		os.Exit(selftest(atoi(os.Args[2])))
	case "golden":
		golden()
	default:
		os.Exit(2)
	}
}
