// workconnpeer is the far end of a work connection with both layers on:
// it decrypts, then decodes the snappy framing, and echoes the data back
// through the same layers (framed first, then encrypted) once the other
// side half-closes.
package main

import (
	"crypto/aes"
	"crypto/cipher"
	"crypto/rand"
	"crypto/sha1"
	"fmt"
	"io"
	"net"
	"os"
	"time"

	"github.com/golang/snappy"
	"golang.org/x/crypto/pbkdf2"
)

func fail(err error) {
	fmt.Fprintln(os.Stderr, "workconnpeer:", err)
	os.Exit(1)
}

func main() {
	if len(os.Args) != 3 {
		fail(fmt.Errorf("usage: workconnpeer ADDR TOKEN"))
	}
	key := pbkdf2.Key([]byte(os.Args[2]), []byte("zqv"), 64, aes.BlockSize, sha1.New)
	block, err := aes.NewCipher(key)
	if err != nil {
		fail(err)
	}
	conn, err := net.DialTimeout("tcp", os.Args[1], 5*time.Second)
	if err != nil {
		fail(err)
	}
	defer conn.Close()
	conn.SetDeadline(time.Now().Add(20 * time.Second))

	iv := make([]byte, aes.BlockSize)
	if _, err := io.ReadFull(conn, iv); err != nil {
		fail(err)
	}
	plain := cipher.StreamReader{S: cipher.NewCFBDecrypter(block, iv), R: conn}
	data, err := io.ReadAll(snappy.NewReader(plain))
	if err != nil {
		fail(err)
	}

	out := make([]byte, aes.BlockSize)
	if _, err := rand.Read(out); err != nil {
		fail(err)
	}
	if _, err := conn.Write(out); err != nil {
		fail(err)
	}
	enc := cipher.StreamWriter{S: cipher.NewCFBEncrypter(block, out), W: conn}
	w := snappy.NewBufferedWriter(enc)
	if _, err := w.Write(data); err != nil {
		fail(err)
	}
	if err := w.Close(); err != nil {
		fail(err)
	}
}
