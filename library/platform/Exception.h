// The exception root of the library and the platform's exception classes. Every class can
// Clone() itself, so a queued notification can carry "the same class with the same message".
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "qelExport.h"

namespace qel {

class QEL_EXPORT Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const { return message_; }
  virtual const char* ClassName() const { return "Exception"; }
  virtual std::unique_ptr<Exception> Clone() const { return std::make_unique<Exception>(*this); }

 private:
  std::string message_;
};

// Declares an exception class that derives from Base and clones to its own class.
#define QEL_DECLARE_EXCEPTION(Name, Base)                                                   \
  class QEL_EXPORT Name : public Base {                                                                \
   public:                                                                                  \
    using Base::Base;                                                                       \
    const char* ClassName() const override { return #Name; }                                \
    std::unique_ptr<::qel::Exception> Clone() const override {                              \
      return std::make_unique<Name>(*this);                                                 \
    }                                                                                       \
  }

QEL_DECLARE_EXCEPTION(EAbstractError, Exception);  // "Abstract Error"
QEL_DECLARE_EXCEPTION(EConvertError, Exception);   // "Cannot assign a %s to a %s"
QEL_DECLARE_EXCEPTION(EListError, Exception);      // list index and duplicate errors
QEL_DECLARE_EXCEPTION(EIdException, Exception);    // root of the network platform's errors
QEL_DECLARE_EXCEPTION(EIdMustUseOpenProxy, EIdException);
QEL_DECLARE_EXCEPTION(EIdOSSLCouldNotLoadSSLLibrary, EIdException);
QEL_DECLARE_EXCEPTION(EIdOSSLDataBindingError, EIdException);

// A socket call failed: "Socket Error # <code>\r\n<system message>".
class QEL_EXPORT EIdSocketError : public EIdException {
 public:
  EIdSocketError(int errorCode, const std::string& systemMessage);
  int LastError() const { return errorCode_; }
  const char* ClassName() const override { return "EIdSocketError"; }
  std::unique_ptr<Exception> Clone() const override { return std::make_unique<EIdSocketError>(*this); }

 private:
  int errorCode_;
};

// A socket error about one destination: the network reported that a datagram sent to
// PeerIP:PeerPort could not be delivered (for example ECONNREFUSED, port unreachable).
class QEL_EXPORT EIdPeerSocketError : public EIdSocketError {
 public:
  EIdPeerSocketError(int errorCode, const std::string& systemMessage, std::string peerIP,
                     std::uint16_t peerPort, std::vector<std::uint8_t> failedHead = {});
  const std::string& PeerIP() const { return peerIP_; }
  std::uint16_t PeerPort() const { return peerPort_; }
  // The first bytes of the datagram the report is about, when the report carried them.
  const std::vector<std::uint8_t>& FailedHead() const { return failedHead_; }
  const char* ClassName() const override { return "EIdPeerSocketError"; }
  std::unique_ptr<Exception> Clone() const override {
    return std::make_unique<EIdPeerSocketError>(*this);
  }

 private:
  std::string peerIP_;
  std::uint16_t peerPort_;
  std::vector<std::uint8_t> failedHead_;
};

// Throws EIdSocketError for errno value `errorCode` with the system's text for it.
[[noreturn]] QEL_EXPORT void RaiseSocketError(int errorCode);

// Throws EIdPeerSocketError for errno value `errorCode`, naming the destination in the text too.
[[noreturn]] QEL_EXPORT void RaisePeerSocketError(int errorCode, const std::string& peerIP, std::uint16_t peerPort,
                                       std::vector<std::uint8_t> failedHead = {});

// The exception in flight as a qel::Exception: ours are cloned, any other std::exception is
// wrapped with its what(), anything else becomes "Unknown exception". Call inside a catch block.
QEL_EXPORT std::unique_ptr<Exception> CurrentException();

// Abstract operations of classes that are instantiated throw this.
[[noreturn]] QEL_EXPORT void RaiseAbstractError();

}  // namespace qel
